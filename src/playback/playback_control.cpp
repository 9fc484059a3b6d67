#include "playback_control.h"

#include "mm_error.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zv {

namespace {

constexpr int32_t kDefaultF1 = 150;
constexpr int32_t kDefaultF2 = 300;
constexpr uint32_t kLoopForever = 0xFFFFFFFF;
// The oscillator renders frequencies from just above 0 to below 88200 Hz.
constexpr long double kHighestFrequency = 88200.0L;
// A manual tone is played in blocks of at most 40 ms: a step lands on the
// first block far enough ahead of the speaker, so within a quarter of a
// second of the key.
constexpr int32_t kManualBlockFrames = kFramesPerSecond * 40 / 1000;
constexpr size_t kUnheardLimit = size_t{1} << 16;

std::string HertzText(long double f) { return FormatFixed0(f) + " Hz"; }

} // namespace

std::string OpenFailureText(uint32_t code, char decimalSeparator, const std::string& reason)
{
    if (code == audio::kBadFormat)
        return "Sorry, your sound card does not support\r\nstereo, 16-bit, " +
               FormatGeneral(44.1L, decimalSeparator) + "KHz audio";
    std::string text = std::string("Error opening waveform audio.\r") + audio::MultimediaErrorText(code);
    if (!reason.empty())
        text += "\r" + reason;
    return text;
}

PlaybackControl::PlaybackControl(Generator& generator, audio::OutputDevice& device, PlaybackView& view)
    : m_gen(generator), m_device(device), m_view(view)
{
}

void PlaybackControl::StartOutput()
{
    // A start asked for while a stop waits would nest a second playback
    // inside the first one's close.
    if (m_stop_waiting)
        return;
    if (m_gen.playing)
        StopOutput();

    const IntParse f1 = ParseInt(m_view.F1Text());
    const IntParse f2 = ParseInt(m_view.F2Text());
    m_gen.f_start = f1.errorPos == 0 ? f1.value : kDefaultF1;
    m_gen.f_end = f2.errorPos == 0 ? f2.value : kDefaultF2;
    m_gen.markers_on = m_view.OctaveMarkerChecked();

    // Settings that cannot be rendered are refused before the device opens.
    if (const std::string problem = m_gen.RenderProblem(); !problem.empty()) {
        m_view.ShowWarning(problem);
        return;
    }

    m_view.SetLastMarkerCaption("Last at:");
    m_gen.phase_left = 0;
    m_gen.phase_right = 0;
    m_gen.stopping = false;

    const uint32_t result = m_device.open(m_gen.wave_format);
    if (result != audio::kNoError) {
        m_gen.playing = false;
        m_gen.h_wave_out = nullptr;
        m_view.ShowWarning(OpenFailureText(result, m_view.DecimalSeparator(), m_device.openFailureReason()));
        return;
    }

    m_playback = m_device.playbackId();
    m_in_flight = 0;
    m_failure_shown = false;
    m_gen.h_wave_out = &m_device;
    m_gen.playing = true;
    for (Control c : {Control::grpChannels, Control::grpOctaveMarkers, Control::chkOctaveMarker, Control::edtF1,
                      Control::edtF2})
        m_view.SetEnabled(c, false);
    m_gen.closed = false;
    if (isStepped(m_gen.sweep_speed)) {
        m_view.SetNowCaption(std::to_string(m_gen.f_start) + " Hz");
        m_view.SetNowVisible(true);
    }
    if (m_gen.sweep_speed == SignalKind::Programmed)
        SetPlayingControlsEnabled(false);
}

void PlaybackControl::SetPlayingControlsEnabled(bool enabled)
{
    for (Control c : {Control::tkbLeftLevel, Control::tkbRightLevel, Control::lblLeftLevel, Control::lblRightLevel,
                      Control::chkLeft, Control::chkRight, Control::grpFrequencyRange, Control::grpSweepMode,
                      Control::grpSweepSpeed})
        m_view.SetEnabled(c, enabled);
}

void PlaybackControl::StopOutput()
{
    if (!m_gen.playing || m_stop_waiting)
        return;
    m_gen.stopping = true;
    m_device.reset();
    m_gen.playing = false;
    m_gen.closed = false;
    // Only a block coming back closes the device; with none queued (the
    // open not yet reported, or nothing could be queued) close it here.
    if (m_in_flight == 0)
        m_device.close();
    m_stop_waiting = true;
    while (!m_gen.closed)
        m_view.ProcessMessages();
    m_stop_waiting = false;
}

void PlaybackControl::RestartIfPlaying()
{
    if (m_gen.playing)
        StartOutput();
}

void PlaybackControl::btnStartClick()
{
    if (m_gen.playing)
        StopOutput();
    else
        StartOutput();
}

void PlaybackControl::btnStartKeyDown(int key)
{
    if (key == kKeyPageUp)
        m_gen.manual_step = ManualStep::Up;
    else if (key == kKeyPageDown)
        m_gen.manual_step = ManualStep::Down;
    else
        return;
    StepAtOnce();
}

void PlaybackControl::StepAtOnce()
{
    Generator& g = m_gen;
    if (!g.playing || g.stopping || g.sweep_speed != SignalKind::Manual || m_in_flight == 0)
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
    g.phase_left = from->phaseLeft;
    g.phase_right = from->phaseRight;
    m_unheard.erase(from, m_unheard.end());
}

void PlaybackControl::handleDeviceEvent(const audio::DeviceEvent& event)
{
    if (event.playbackId != m_playback)
        return;
    switch (event.kind) {
    case audio::EventKind::Opened:
        deviceOpened();
        break;
    case audio::EventKind::BlockReturned:
        blockReturned(event.header);
        break;
    case audio::EventKind::BlockHeard:
        blockHeard(event.block);
        break;
    case audio::EventKind::Drained:
        // The last block of a sweep that ends by itself has been heard.
        if (!m_gen.stopping) {
            m_gen.stopping = true;
            m_gen.playing = false;
            m_device.reset();
            m_device.close();
        }
        break;
    case audio::EventKind::Closed:
        deviceClosed();
        break;
    case audio::EventKind::Failed:
        if (!m_failure_shown) {
            m_failure_shown = true;
            if (!m_gen.stopping)
                EndPlayback();
            m_view.ShowMessage("Error playing waveform audio.\r" + event.text);
        }
        break;
    }
}

void PlaybackControl::EndPlayback()
{
    m_gen.stopping = true;
    m_gen.playing = false;
    m_device.reset();
    if (m_in_flight == 0)
        m_device.close();
}

void PlaybackControl::deviceOpened()
{
    // A stop that came before the open was reported has closed the device.
    if (m_gen.stopping)
        return;
    m_view.SetStartCaption("&STOP");
    if (!m_gen.sine_left_valid)
        m_gen.EnsureLeftTable();
    if (!m_gen.sine_right_valid)
        m_gen.EnsureRightTable();

    WaveHeader* h1 = m_gen.p_wave_hdr1;
    WaveHeader* h2 = m_gen.p_wave_hdr2;
    *h1 = WaveHeader{};
    h1->lpData = m_gen.p_wave_data1;
    h1->dwLoops = 1;
    *h2 = *h1;
    h2->lpData = m_gen.p_wave_data2;
    m_next_block = 0;
    m_unheard.clear();
    m_draining = false;
    m_last_now.clear();

    int32_t frames = 0;
    try {
        frames = m_gen.PrepareSweep(nullptr);
    } catch (const std::exception& e) {
        // A fault in the arithmetic.
        m_view.ShowMessage(std::string("Cannot prepare the playback: ") + e.what());
        EndPlayback();
        return;
    }

    if (isLooping(m_gen.sweep_speed)) {
        h1->dwBufferLength = 4 * static_cast<uint32_t>(frames);
        h1->dwFlags = kHeaderBeginLoop | kHeaderEndLoop;
        h1->dwLoops = kLoopForever;
        m_device.prepare(h1);
        m_device.prepare(h2);
        // An empty loop (pink noise without its source) is not queued.
        if (frames > 0 && m_device.write(h1) == audio::kNoError)
            ++m_in_flight;
    } else {
        if (m_gen.sweep_speed == SignalKind::Manual && static_cast<int32_t>(h1->dwBufferLength / 4) > kManualBlockFrames)
            h1->dwBufferLength = h2->dwBufferLength = 4 * static_cast<uint32_t>(kManualBlockFrames);
        m_gen.blocks_done = 0;
        m_gen.blocks_written = 0;
        m_gen.sweep_done = false;
        m_device.prepare(h1);
        FillBlock(h1);
        m_device.prepare(h2);
        FillBlock(h2);
    }
    m_view.SetLedColour(LedColour::Lime);
    if (m_in_flight == 0)
        EndPlayback();
}

void PlaybackControl::FillBlock(WaveHeader* header)
{
    Generator& g = m_gen;
    if (g.stopping || g.sweep_done)
        return;

    // A manual step asked for since the last block is heard in this one.
    if (g.sweep_speed == SignalKind::Manual) {
        if (g.manual_step == ManualStep::Up || g.manual_step == ManualStep::Down) {
            const bool up = g.manual_step == ManualStep::Up;
            long double f = g.f_left;
            if (g.sweep_mode == SweepLaw::Linear)
                f = up ? f + g.lin_step : f - g.lin_step;
            else
                f = f * (up ? g.log_step : g.log_step_down);
            // A step that would leave what the oscillator renders is not taken.
            if (std::isfinite(f) && f > 0 && f < kHighestFrequency) {
                g.f_left = f;
                g.f_right = f;
            }
        }
        g.manual_step = ManualStep::None;
    }

    // What the window shows once this block is heard, and where it began.
    WrittenBlock shown{m_next_block, g.f_left, false, g.f_right, g.phase_left, g.phase_right};
    if (g.sweep_speed == SignalKind::Slow && g.markers_on && g.marker_last != g.marker_next) {
        std::fill_n(reinterpret_cast<uint8_t*>(header->lpData), header->dwBufferLength, uint8_t{0});
        g.marker_last = g.marker_next;
        shown.marker = true;
    } else {
        const int32_t frames = static_cast<int32_t>(header->dwBufferLength / 4);
        g.Oscillate(g.p_sine_left, header->lpData, g.f_left, g.phase_left, 0, frames);
        g.Oscillate(g.p_sine_right, header->lpData, g.f_right, g.phase_right, 0, frames);
    }
    g.f_shown = g.f_left;

    // A refused block never comes back, so it is not counted, and its step
    // is tried again with the next block.
    header->dwUser = m_next_block++;
    const bool written = m_device.write(header) == audio::kNoError;
    if (written) {
        ++g.blocks_written;
        ++m_in_flight;
        // A device that never reports blocks heard must not make this grow
        // without end; 2^16 blocks is far more than any device holds.
        if (m_unheard.size() >= kUnheardLimit)
            m_unheard.pop_front();
        m_unheard.push_back(shown);
    }

    switch (g.sweep_speed) {
    case SignalKind::Slow:
    case SignalKind::Programmed:
        g.sweep_done = g.blocks_written >= g.n_steps;
        if (!g.sweep_done) {
            // Each step carried from the one before, as a save renders it.
            if (written)
                g.f_left = g.NextStepFrequency(g.f_left);
            g.f_right = g.f_left;
            g.marker_next = HalfOctaveIndex(g.f_left);
        }
        break;
    default:
        break;
    }
}

void PlaybackControl::blockReturned(WaveHeader* header)
{
    if (m_in_flight > 0)
        --m_in_flight;
    Generator& g = m_gen;
    if (isStepped(g.sweep_speed)) {
        ++g.blocks_done;
        if (!g.stopping) {
            if (g.blocks_done < g.blocks_written)
                FillBlock(header);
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

void PlaybackControl::blockHeard(uintptr_t block)
{
    while (!m_unheard.empty() && m_unheard.front().block < block)
        m_unheard.pop_front();
    if (m_unheard.empty() || m_unheard.front().block != block)
        return;
    const WrittenBlock shown = m_unheard.front();
    m_unheard.pop_front();
    if (shown.marker)
        m_view.SetLastMarkerCaption("Last at:\r" + HertzText(shown.frequency));
    // The first block's frequency is shown from the start; a manual tone's
    // caption changes only with a step.
    const std::string now = HertzText(shown.frequency);
    if (block == 0 || (m_gen.sweep_speed == SignalKind::Manual && now == m_last_now))
        return;
    m_last_now = now;
    m_view.SetNowCaption(now);
}

void PlaybackControl::deviceClosed()
{
    m_device.unprepare(m_gen.p_wave_hdr1);
    m_device.unprepare(m_gen.p_wave_hdr2);
    m_unheard.clear();
    m_view.SetNowVisible(false);
    m_view.SetStartCaption("&Start");
    for (Control c : {Control::grpChannels, Control::grpOctaveMarkers, Control::grpFrequencyRange,
                      Control::grpSweepMode, Control::grpSweepSpeed})
        m_view.SetEnabled(c, true);
    m_view.SetEnabled(Control::chkOctaveMarker, m_view.LastMarkerEnabled());
    m_view.SetEnabled(Control::edtF1, true);
    m_view.SetEnabled(Control::edtF2, true);
    m_view.SetLedColour(LedColour::Green);
    for (Control c : {Control::tkbLeftLevel, Control::tkbRightLevel, Control::lblLeftLevel, Control::lblRightLevel,
                      Control::chkLeft, Control::chkRight})
        m_view.SetEnabled(c, true);
    m_gen.h_wave_out = nullptr;
    m_gen.closed = true;
}

} // namespace zv
