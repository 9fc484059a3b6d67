// SPDX-License-Identifier: GPL-3.0-or-later
// A sound output module for tests, put beside a copy of the render tool in
// place of the real one: a device that takes every block and plays none of
// them. Blocks come back only at a reset. With ZV_TEST_BLOCKS_HEARD=1 in the
// environment the first block written is reported heard at once, as if the
// sound had started; otherwise nothing is ever heard.
#include "audio/output_module.h"
#include "support/scripted_device.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace zv::audio;
using zv::PcmFormat;
using zv::audio::StreamBlock;

class QuietDevice final : public OutputDevice {
public:
    explicit QuietDevice(EventQueue& queue) : m_inner(m_events), m_owner(queue)
    {
        const char* heard = std::getenv("ZV_TEST_BLOCKS_HEARD");
        m_heard = heard && std::strcmp(heard, "1") == 0;
        m_inner.keepSamples = false;
        // The scripted device's events pass on to the owner's queue, blocks
        // heard only when asked for.
        m_events.setWakeup([this] {
            DeviceEvent event;
            while (m_events.tryTake(event))
                if (event.kind != EventKind::BlockHeard || m_heard)
                    m_owner.post(std::move(event));
        });
    }

    uint32_t open(const PcmFormat& format) override { return m_inner.open(format); }
    uint32_t prepare(StreamBlock* header) override { return m_inner.prepare(header); }
    uint32_t write(StreamBlock* header) override { return m_inner.write(header); }
    uint32_t reset() override { return m_inner.reset(); }
    uint32_t fadeOut(uint64_t notBefore) override { return m_inner.fadeOut(notBefore); }
    uint32_t close() override { return m_inner.close(); }
    uint32_t unprepare(StreamBlock* header) override { return m_inner.unprepare(header); }
    uint32_t drain() override { return m_inner.drain(); }
    uint64_t playbackId() const override { return m_inner.playbackId(); }

private:
    EventQueue m_events;
    ScriptedDevice m_inner;
    EventQueue& m_owner;
    bool m_heard = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) OutputDevice* zv_make_output_device(EventQueue* queue)
{
    return new QuietDevice(*queue);
}
