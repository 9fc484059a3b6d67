// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/scripted_input.h"

#include "audio/device_result.h"

#include <algorithm>

namespace zv::audio {

// Turns a test's calls into the events of a recording device. A successful open() starts a
// recording under a new number, deliver() cuts the next frames out of the scripted samples, and
// close() or end() finishes it. Events carry that number, and without an open recording these last
// three post nothing.
uint32_t ScriptedInput::open(const std::string& name, int32_t rate, InputChannels channels)
{
    // Logged ahead of the checks, so refused opens are listed too.
    opens.push_back({name, rate, channels});
    m_reason.clear();
    if (m_open)
        return kAllocated;
    if (openResult != 0) {
        m_reason = failedOpenReason;
        return openResult;
    }
    if (!isFrameRate(rate))
        return kBadFormat;
    const bool known = name.empty() ? !inputs.empty()
                                    : std::any_of(inputs.begin(), inputs.end(),
                                                  [&name](const Input& input) { return input.name == name; });
    if (!known) {
        m_reason =
            name.empty() ? "the sound server has no input." : "the sound server has no input named \"" + name + "\".";
        return kBadDeviceId;
    }
    m_open = true;
    m_rate = rate;
    m_channels = channels;
    // Reset here and not in close(), so recorded() still answers after a recording has ended.
    m_recorded = 0;
    ++m_recording;
    m_queue.post({InputEventKind::Opened, m_recording, 0, {}, {}});
    return kNoError;
}

uint32_t ScriptedInput::close()
{
    if (!m_open)
        return kInvalidHandle;
    ++closes;
    m_open = false;
    m_queue.post({InputEventKind::Closed, m_recording, 0, {}, {}});
    return kNoError;
}

uint32_t ScriptedInput::channels() const
{
    return m_channels == InputChannels::Mono ? 1 : std::max(1u, sourceChannels);
}

bool ScriptedInput::deliver(size_t frames)
{
    if (!m_open)
        return false;
    const uint32_t width = std::max(1u, sourceChannels);
    const uint32_t kept = channels();
    InputEvent event{InputEventKind::Frames, m_recording, m_recorded, std::vector<float>(frames * kept, 0.0f), {}};
    for (size_t f = 0; f < frames; ++f) {
        // With two source channels and 3 frames recorded, f = 1 starts at sample (3 + 1) * 2 = 8;
        // mono keeps 8 alone, otherwise 8 and 9. Samples past the source's end stay 0.
        const uint64_t at = (m_recorded + f) * width;
        for (uint32_t c = 0; c < kept && at + c < source.size(); ++c)
            event.samples[f * kept + c] = source[at + c];
    }
    m_recorded += frames;
    m_queue.post(std::move(event));
    return true;
}

void ScriptedInput::end(InputEventKind kind, const std::string& text)
{
    if (!m_open)
        return;
    // `closes` is left as it was, and a later close() returns kInvalidHandle.
    m_open = false;
    m_queue.post({kind, m_recording, 0, {}, text});
}

void ScriptedInput::loseInput(const std::string& text) { end(InputEventKind::InputLost, text); }

void ScriptedInput::failServer(const std::string& text) { end(InputEventKind::Failed, text); }

}  // namespace zv::audio
