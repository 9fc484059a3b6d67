#include "playback_controller.h"

#include "audio/device_result.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zv {

namespace {

constexpr int32_t kFallbackStartHz = 150;
constexpr int32_t kFallbackEndHz = 300;
constexpr uint32_t kLoopForever = 0xFFFFFFFF;
// The oscillator renders frequencies from just above 0 to below 88200 Hz.
constexpr long double kHighestFrequency = 88200.0L;
// A manual tone is played in blocks of at most 40 ms: a step lands on the
// first block far enough ahead of the speaker, so within a quarter of a
// second of the key.
constexpr int32_t kManualBlockFrames = kFramesPerSecond * 40 / 1000;
constexpr size_t kUnheardLimit = size_t{1} << 16;

std::string hertzText(long double f) { return FormatFixed0(f) + " Hz"; }

} // namespace

std::string openFailureText(uint32_t code, char decimalSeparator, const std::string& reason)
{
    if (code == audio::kBadFormat)
        return "Sorry, your sound card does not support\r\nstereo, 16-bit, " +
               FormatGeneral(44.1L, decimalSeparator) + "KHz audio";
    std::string text = std::string("Error opening waveform audio.\r") + audio::deviceResultText(code);
    if (!reason.empty())
        text += "\r" + reason;
    return text;
}

PlaybackController::PlaybackController(Generator& generator, audio::OutputDevice& device, PlaybackView& view)
    : m_generator(generator), m_device(device), m_view(view)
{
}

void PlaybackController::start()
{
    // A start asked for while a stop waits would nest a second playback
    // inside the first one's close.
    if (m_stopPending)
        return;
    if (m_generator.playing)
        stop();

    const IntParse f1 = ParseInt(m_view.startFrequencyText());
    const IntParse f2 = ParseInt(m_view.endFrequencyText());
    m_generator.settings.startHz = f1.errorPos == 0 ? f1.value : kFallbackStartHz;
    m_generator.settings.endHz = f2.errorPos == 0 ? f2.value : kFallbackEndHz;
    m_generator.settings.halfOctaveMarkers = m_view.halfOctaveMarkersWanted();

    // Settings that cannot be rendered are refused before the device opens.
    if (const std::string problem = m_generator.RenderProblem(); !problem.empty()) {
        m_view.showWarning(problem);
        return;
    }

    m_view.setLastMarkerText("Last at:");
    m_generator.leftPhase = 0;
    m_generator.rightPhase = 0;
    m_generator.stopping = false;

    const uint32_t result = m_device.open(kOutputFormat);
    if (result != audio::kNoError) {
        m_generator.playing = false;
        m_view.showWarning(openFailureText(result, m_view.decimalSeparator(), m_device.openFailureReason()));
        return;
    }

    m_playbackId = m_device.playbackId();
    m_blocksInFlight = 0;
    m_failureShown = false;
    m_deviceOpen = true;
    m_generator.playing = true;
    for (Control c : {Control::ChannelModeGroup, Control::HalfOctaveMarkerGroup, Control::HalfOctaveMarkerCheck, Control::StartFrequency,
                      Control::EndFrequency})
        m_view.setControlEnabled(c, false);
    m_generator.closed = false;
    if (isStepped(m_generator.settings.kind)) {
        m_view.setNowPlayingText(std::to_string(m_generator.settings.startHz) + " Hz");
        m_view.setNowPlayingVisible(true);
    }
    if (m_generator.settings.kind == SignalKind::Programmed)
        setSignalControlsEnabled(false);
}

void PlaybackController::setSignalControlsEnabled(bool enabled)
{
    for (Control c : {Control::LeftLevel, Control::RightLevel, Control::LeftLevelReadout, Control::RightLevelReadout,
                      Control::LeftOn, Control::RightOn, Control::RangeGroup, Control::SweepLawGroup,
                      Control::SignalGroup})
        m_view.setControlEnabled(c, enabled);
}

void PlaybackController::stop()
{
    if (!m_generator.playing || m_stopPending)
        return;
    m_generator.stopping = true;
    m_device.reset();
    m_generator.playing = false;
    m_generator.closed = false;
    // Only a block coming back closes the device; with none queued (the
    // open not yet reported, or nothing could be queued) close it here.
    if (m_blocksInFlight == 0)
        m_device.close();
    m_stopPending = true;
    while (!m_generator.closed)
        m_view.waitForNextEvent();
    m_stopPending = false;
}

void PlaybackController::restartIfPlaying()
{
    if (m_generator.playing)
        start();
}

void PlaybackController::startOrStop()
{
    if (m_generator.playing)
        stop();
    else
        start();
}

void PlaybackController::requestManualStep(ManualStep step)
{
    if (step == ManualStep::None)
        return;
    m_generator.manual_step = step;
    stepAtOnce();
}

void PlaybackController::stepAtOnce()
{
    Generator& g = m_generator;
    if (!g.playing || g.stopping || g.settings.kind != SignalKind::Manual || m_blocksInFlight == 0)
        return;
    const std::optional<uintptr_t> first = m_device.takeBackUnheard();
    if (!first)
        return;
    const auto from = std::find_if(m_unheard.begin(), m_unheard.end(),
                                   [&](const WrittenBlock& b) { return b.block == *first; });
    if (from == m_unheard.end())
        return;
    // The oscillator goes back to where the first block taken back began;
    // the headers coming back are refilled from there, the step first.
    g.f_left = from->frequency;
    g.f_right = from->rightFrequency;
    g.leftPhase = from->phaseLeft;
    g.rightPhase = from->phaseRight;
    m_unheard.erase(from, m_unheard.end());
}

void PlaybackController::handleDeviceEvent(const audio::DeviceEvent& event)
{
    if (event.playbackId != m_playbackId)
        return;
    switch (event.kind) {
    case audio::EventKind::Opened:
        deviceOpened();
        break;
    case audio::EventKind::BlockReturned:
        blockReturned(event.block);
        break;
    case audio::EventKind::BlockHeard:
        blockHeard(event.blockId);
        break;
    case audio::EventKind::Drained:
        // The last block of a sweep that ends by itself has been heard.
        if (!m_generator.stopping) {
            m_generator.stopping = true;
            m_generator.playing = false;
            m_device.reset();
            m_device.close();
        }
        break;
    case audio::EventKind::Closed:
        deviceClosed();
        break;
    case audio::EventKind::Failed:
        if (!m_failureShown) {
            m_failureShown = true;
            if (!m_generator.stopping)
                endPlayback();
            m_view.showMessage("Error playing waveform audio.\r" + event.text);
        }
        break;
    }
}

void PlaybackController::endPlayback()
{
    m_generator.stopping = true;
    m_generator.playing = false;
    m_device.reset();
    if (m_blocksInFlight == 0)
        m_device.close();
}

void PlaybackController::deviceOpened()
{
    // A stop that came before the open was reported has closed the device.
    if (m_generator.stopping)
        return;
    m_view.setStartButtonText("&STOP");
    if (!m_generator.leftTableValid)
        m_generator.EnsureLeftTable();
    if (!m_generator.rightTableValid)
        m_generator.EnsureRightTable();

    audio::StreamBlock* h1 = m_generator.blocks[0];
    audio::StreamBlock* h2 = m_generator.blocks[1];
    *h1 = audio::StreamBlock{};
    h1->samples = m_generator.sampleBuffers[0];
    h1->loopCount = 1;
    *h2 = *h1;
    h2->samples = m_generator.sampleBuffers[1];
    m_nextBlock = 0;
    m_unheard.clear();
    m_draining = false;
    m_lastNowText.clear();

    int32_t frames = 0;
    try {
        frames = m_generator.PrepareSweep(nullptr);
    } catch (const std::exception& e) {
        // A fault in the arithmetic.
        m_view.showMessage(std::string("Cannot prepare the playback: ") + e.what());
        endPlayback();
        return;
    }

    if (isLooping(m_generator.settings.kind)) {
        h1->byteCount = 4 * static_cast<uint32_t>(frames);
        h1->flags = audio::BlockFlag::LoopStart | audio::BlockFlag::LoopEnd;
        h1->loopCount = kLoopForever;
        m_device.prepare(h1);
        m_device.prepare(h2);
        // An empty loop (pink noise without its source) is not queued.
        if (frames > 0 && m_device.write(h1) == audio::kNoError)
            ++m_blocksInFlight;
    } else {
        if (m_generator.settings.kind == SignalKind::Manual && static_cast<int32_t>(h1->byteCount / 4) > kManualBlockFrames)
            h1->byteCount = h2->byteCount = 4 * static_cast<uint32_t>(kManualBlockFrames);
        m_generator.blocks_done = 0;
        m_generator.blocks_written = 0;
        m_generator.sweep_done = false;
        m_device.prepare(h1);
        queueNextStep(h1);
        m_device.prepare(h2);
        queueNextStep(h2);
    }
    m_view.setLampState(LampState::Playing);
    if (m_blocksInFlight == 0)
        endPlayback();
}

void PlaybackController::queueNextStep(audio::StreamBlock* header)
{
    Generator& g = m_generator;
    if (g.stopping || g.sweep_done)
        return;

    // A manual step asked for since the last block is heard in this one.
    if (g.settings.kind == SignalKind::Manual) {
        if (g.manual_step == ManualStep::Up || g.manual_step == ManualStep::Down) {
            const bool up = g.manual_step == ManualStep::Up;
            long double f = g.f_left;
            if (g.settings.law == SweepLaw::Linear)
                f = up ? f + g.linearStep : f - g.linearStep;
            else
                f = f * (up ? g.logStep : g.logStepDown);
            // A step that would leave what the oscillator renders is not taken.
            if (std::isfinite(f) && f > 0 && f < kHighestFrequency) {
                g.f_left = f;
                g.f_right = f;
            }
        }
        g.manual_step = ManualStep::None;
    }

    // What the window shows once this block is heard, and where it began.
    WrittenBlock shown{m_nextBlock, g.f_left, false, g.f_right, g.leftPhase, g.rightPhase};
    if (g.settings.kind == SignalKind::Slow && g.settings.halfOctaveMarkers && g.marker_last != g.marker_next) {
        std::fill_n(reinterpret_cast<uint8_t*>(header->samples), header->byteCount, uint8_t{0});
        g.marker_last = g.marker_next;
        shown.marker = true;
    } else {
        const int32_t frames = static_cast<int32_t>(header->byteCount / 4);
        g.oscillate(Channel::Left, header->samples, g.f_left, g.leftPhase, 0, frames);
        g.oscillate(Channel::Right, header->samples, g.f_right, g.rightPhase, 0, frames);
    }
    g.f_shown = g.f_left;

    // A refused block never comes back, so it is not counted, and its step
    // is tried again with the next block.
    header->id = m_nextBlock++;
    const bool written = m_device.write(header) == audio::kNoError;
    if (written) {
        ++g.blocks_written;
        ++m_blocksInFlight;
        // A device that never reports blocks heard must not make this grow
        // without end; 2^16 blocks is far more than any device holds.
        if (m_unheard.size() >= kUnheardLimit)
            m_unheard.pop_front();
        m_unheard.push_back(shown);
    }

    switch (g.settings.kind) {
    case SignalKind::Slow:
    case SignalKind::Programmed:
        g.sweep_done = g.blocks_written >= g.settings.steps.count;
        if (!g.sweep_done) {
            // Each step carried from the one before, as a save renders it.
            if (written)
                g.f_left = g.NextStepFrequency(g.f_left);
            g.f_right = g.f_left;
            g.marker_next = halfOctaveIndex(g.f_left);
        }
        break;
    default:
        break;
    }
}

void PlaybackController::blockReturned(audio::StreamBlock* header)
{
    if (m_blocksInFlight > 0)
        --m_blocksInFlight;
    Generator& g = m_generator;
    if (isStepped(g.settings.kind)) {
        ++g.blocks_done;
        if (!g.stopping) {
            if (g.blocks_done < g.blocks_written)
                queueNextStep(header);
            // Every block written is back and none follows (the sweep is
            // done, or a refill was refused): the playback ends once the
            // last of them has been heard.
            if (g.blocks_done >= g.blocks_written && !m_draining) {
                m_draining = true;
                m_device.drain();
            }
        }
    }
    // A looping block that comes back without a stop is ignored.
    if (g.stopping) {
        m_device.reset();
        m_device.close();
    }
}

void PlaybackController::blockHeard(uintptr_t block)
{
    while (!m_unheard.empty() && m_unheard.front().block < block)
        m_unheard.pop_front();
    if (m_unheard.empty() || m_unheard.front().block != block)
        return;
    const WrittenBlock shown = m_unheard.front();
    m_unheard.pop_front();
    if (shown.marker)
        m_view.setLastMarkerText("Last at:\r" + hertzText(shown.frequency));
    // The first block's frequency is shown from the start; a manual tone's
    // caption changes only with a step.
    const std::string now = hertzText(shown.frequency);
    if (block == 0 || (m_generator.settings.kind == SignalKind::Manual && now == m_lastNowText))
        return;
    m_lastNowText = now;
    m_view.setNowPlayingText(now);
}

void PlaybackController::deviceClosed()
{
    m_device.unprepare(m_generator.blocks[0]);
    m_device.unprepare(m_generator.blocks[1]);
    m_unheard.clear();
    m_view.setNowPlayingVisible(false);
    m_view.setStartButtonText("&Start");
    for (Control c : {Control::ChannelModeGroup, Control::HalfOctaveMarkerGroup, Control::RangeGroup,
                      Control::SweepLawGroup, Control::SignalGroup})
        m_view.setControlEnabled(c, true);
    m_view.setControlEnabled(Control::HalfOctaveMarkerCheck, m_view.lastMarkerLabelEnabled());
    m_view.setControlEnabled(Control::StartFrequency, true);
    m_view.setControlEnabled(Control::EndFrequency, true);
    m_view.setLampState(LampState::Idle);
    for (Control c : {Control::LeftLevel, Control::RightLevel, Control::LeftLevelReadout, Control::RightLevelReadout,
                      Control::LeftOn, Control::RightOn})
        m_view.setControlEnabled(c, true);
    m_deviceOpen = false;
    m_generator.closed = true;
}

} // namespace zv
