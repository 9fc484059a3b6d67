// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/output_module.h"

#include "audio/device_result.h"

#include <climits>
#include <dlfcn.h>
#include <unistd.h>

namespace zv::audio {

namespace {

std::string besideProgram(const char* name)
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return name;
    std::string folder(path, static_cast<size_t>(n));
    folder.erase(folder.find_last_of('/') + 1);
    return folder + name;
}

class ModuleDevice final : public OutputDevice {
public:
    ModuleDevice(EventQueue& queue, std::string path) : m_queue(queue), m_path(std::move(path)) {}
    // The device goes before its code; the module itself stays loaded, as a
    // library thread of it may still be ending.
    ~ModuleDevice() override = default;

    uint32_t open(const PcmFormat& format) override
    {
        if (!m_inner && !load())
            return kNotEnabled;
        return m_inner->open(format);
    }
    uint32_t prepare(StreamBlock* h) override { return m_inner ? m_inner->prepare(h) : kInvalidHandle; }
    uint32_t write(StreamBlock* h) override { return m_inner ? m_inner->write(h) : kInvalidHandle; }
    uint32_t reset() override { return m_inner ? m_inner->reset() : kInvalidHandle; }
    uint32_t fadeOut(uint64_t notBefore) override { return m_inner ? m_inner->fadeOut(notBefore) : kInvalidHandle; }
    uint32_t close() override { return m_inner ? m_inner->close() : kInvalidHandle; }
    uint32_t unprepare(StreamBlock* h) override { return m_inner ? m_inner->unprepare(h) : kNoError; }
    uint32_t drain() override { return m_inner ? m_inner->drain() : kInvalidHandle; }
    uint64_t playbackId() const override { return m_inner ? m_inner->playbackId() : 0; }
    std::optional<uintptr_t> takeBackUnheard() override { return m_inner ? m_inner->takeBackUnheard() : std::nullopt; }
    std::string openFailureReason() const override { return m_inner ? m_inner->openFailureReason() : m_reason; }
    uint64_t playbackUnderflows() const override { return m_inner ? m_inner->playbackUnderflows() : 0; }
    // The choice is kept here until the module is loaded, so that choosing
    // an output loads nothing.
    void chooseOutput(const Output& output) override
    {
        m_output = output;
        if (m_inner)
            m_inner->chooseOutput(output);
    }
    Output chosenOutput() const override { return m_inner ? m_inner->chosenOutput() : m_output; }
    std::optional<Output> missingOutput() const override { return m_inner ? m_inner->missingOutput() : std::nullopt; }
    OutputList listOutputs() override
    {
        if (!m_inner && !load())
            return {{}, m_reason};
        return m_inner->listOutputs();
    }

private:
    bool load()
    {
        // Lazy for the sound library and what it loads, as for any program
        // linked with it: binding their every symbol now costs more than the
        // rest of a short playback. The module binds its own at once (-z now).
        // See docs/investigations/2026-12-playback-start-up-cost.md.
        void* module = ::dlopen(m_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!module) {
            const char* error = ::dlerror();
            m_reason = "the sound output module cannot be loaded (" + std::string(error ? error : m_path) + ").";
            return false;
        }
        auto make = reinterpret_cast<MakeOutputDevice>(::dlsym(module, kOutputModuleEntry));
        if (!make) {
            m_reason = "the sound output module " + m_path + " is not ours.";
            return false;
        }
        m_inner.reset(make(&m_queue));
        if (!m_inner) {
            m_reason = "the sound output module could not start.";
            return false;
        }
        m_inner->chooseOutput(m_output);
        return true;
    }

    EventQueue& m_queue;
    const std::string m_path;
    std::unique_ptr<OutputDevice> m_inner;
    std::string m_reason;
    Output m_output;  // chosen before the module was loaded
};

}  // namespace

std::unique_ptr<OutputDevice> makeSoundServerDevice(EventQueue& queue, std::string modulePath)
{
    if (modulePath.empty())
        modulePath = besideProgram(kOutputModuleName);
    return std::make_unique<ModuleDevice>(queue, std::move(modulePath));
}

}  // namespace zv::audio
