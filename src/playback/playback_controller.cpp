// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/playback_controller.h"

#include "audio/device_result.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

namespace zv {

namespace {

constexpr uint32_t kLoopForever = 0xFFFFFFFF;
constexpr size_t kUnheardLimit = size_t{1} << 16;
// A copy of the renderer per test-signal block not yet heard: far more than
// the two seconds a device holds ahead, and a bound on their memory should a
// device never report blocks heard.
constexpr size_t kSignalUnheardLimit = size_t{1} << 10;
// A test signal's blocks: 200 ms of its rate, few enough to cost little
// to hand over and hear, as a live change cuts into them anywhere.
constexpr int32_t kSignalBlocksPerSecond = 5;
// A live change takes over from the first frame this far ahead of the
// speaker (and beyond what the server may already have read).
constexpr std::chrono::milliseconds kSignalChangeLead{40};

std::string hertzText(long double f) { return formatFixed0(f) + " Hz"; }

}  // namespace

std::string openFailureText(uint32_t code, char decimalSeparator, const std::string& reason, StreamFormat format)
{
    if (code == audio::kBadFormat)
        return "Sorry, your sound card does not support\r\nstereo, " +
               std::string(sampleFormatTraits(format.sample).text) + ", " +
               formatGeneral(static_cast<long double>(format.rate) / 1000, decimalSeparator) + "KHz audio";
    std::string text = std::string("Error opening waveform audio.\r") + audio::deviceResultText(code);
    if (!reason.empty())
        text += "\r" + reason;
    return text;
}

std::string frequencyTextProblem(SignalKind kind, const std::string& startText, const std::string& endText,
                                 int32_t rate)
{
    // Noises take neither box, a fixed tone F1 only.
    const SignalKindTraits traits = signalKindTraits(kind);
    if (traits.noise)
        return "";
    const auto refusal = [rate](const char* name, const std::string& text) {
        return std::string("Bad value for ") + name + ": \"" + text + "\" (it must be a whole number between 1 and " +
               std::to_string(highestToneHz(rate)) + " Hz)";
    };
    if (!parseDecimal(startText))
        return refusal("F1", startText);
    if (traits.usesEnd && !parseDecimal(endText))
        return refusal("F2", endText);
    return "";
}

std::string streamFormatText(StreamFormat format)
{
    return std::to_string(format.rate) + " Hz " + std::string(sampleFormatTraits(format.sample).text);
}

std::string formatConversionText(StreamFormat played, StreamFormat own)
{
    // A wider output takes the samples as they are: 16 and 24 bits fit
    // a float, 16 bits fit 24.
    const bool rate = played.rate != own.rate;
    const bool narrower = sampleFormatTraits(own.sample).bits < sampleFormatTraits(played.sample).bits;
    if (!rate && !narrower)
        return "";
    const auto depth = [](StreamFormat f) { return std::string(sampleFormatTraits(f.sample).text); };
    const std::string from = rate && narrower ? streamFormatText(played)
                             : rate           ? std::to_string(played.rate) + " Hz"
                                              : depth(played);
    const std::string to = rate && narrower ? streamFormatText(own)
                           : rate           ? std::to_string(own.rate) + " Hz"
                                            : depth(own);
    return "The sound server converts " + from + " to " + to;
}

std::string outputFallbackText(const audio::Output& missing)
{
    const std::string& label = missing.description.empty() ? missing.name : missing.description;
    return "The sound output \"" + label + "\" is not there any more; playing to the default output instead.";
}

std::string outputLostText(const std::string& reason)
{
    std::string text = reason;
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + " The playback stopped.";
}

PlaybackController::PlaybackController(SignalEngine& engine, audio::OutputDevice& device, PlaybackView& view,
                                       Allocator& allocator)
    : m_engine(engine), m_device(device), m_view(view), m_blocks(allocator)
{
}

void PlaybackController::start()
{
    // A start asked for while a stop waits would nest a second playback
    // inside the first one's close.
    if (m_stopPending)
        return;
    if (isPlaying())
        stop();
    chooseFormat();

    // A text that is not a whole number of hertz plays nothing; a box the
    // signal does not take keeps the frequency it had.
    const std::string startText = m_view.startFrequencyText();
    const std::string endText = m_view.endFrequencyText();
    if (const std::string problem =
            frequencyTextProblem(m_engine.settings().kind, startText, endText, m_engine.settings().format.rate);
        !problem.empty()) {
        m_view.showWarning(problem);
        return;
    }
    if (const std::optional<int32_t> f1 = parseDecimal(startText))
        m_engine.settings().startHz = *f1;
    if (const std::optional<int32_t> f2 = parseDecimal(endText))
        m_engine.settings().endHz = *f2;
    m_engine.settings().halfOctaveMarkers = m_view.halfOctaveMarkersWanted();

    // Settings that cannot be rendered are refused before the device opens.
    std::string problem = m_blocks.complete() ? m_engine.renderProblem() : "Failed to get memory for output buffers";
    if (!problem.empty()) {
        m_view.showWarning(problem);
        return;
    }

    m_view.setLastMarkerText("Last at:");
    m_engine.resetPhases();

    const uint32_t result = m_device.open(pcmFormat(m_engine.settings().format));
    if (result != audio::kNoError) {
        m_view.showWarning(openFailureText(result, m_view.decimalSeparator(), m_device.openFailureReason(),
                                           m_engine.settings().format));
        return;
    }

    m_playbackId = m_device.playbackId();
    m_blocksInFlight = 0;
    m_failureShown = false;
    m_state = PlaybackState::Opening;
    m_view.setFormatNotice(m_formatNotice);
    for (Control c : {Control::ChannelModeGroup, Control::HalfOctaveMarkerGroup, Control::HalfOctaveMarkerCheck,
                      Control::StartFrequency, Control::EndFrequency})
        m_view.setControlEnabled(c, false);
    if (isStepped(m_engine.settings().kind)) {
        m_view.setNowPlayingText(std::to_string(m_engine.settings().startHz) + " Hz");
        m_view.setNowPlayingVisible(true);
    }
    if (m_engine.settings().kind == SignalKind::Programmed)
        setSignalControlsEnabled(false);

    // Said once the playback stands, as a message box runs the event loop.
    // The default output then stays chosen for this run, so that a restart
    // does not say it again.
    if (const std::optional<audio::Output> missing = m_device.missingOutput()) {
        m_device.chooseOutput({});
        m_view.showMessage(outputFallbackText(*missing));
    }
}

std::pair<StreamFormat, std::optional<StreamFormat>> PlaybackController::formatChoice()
{
    // Asked at each start: another output, or the server's graph changed,
    // is played at from the next start, never within a playback.
    const std::optional<StreamFormat> own = m_device.outputFormat();
    return {m_fixedFormat.value_or(own.value_or(StreamFormat{})), own};
}

void PlaybackController::chooseFormat()
{
    const auto [played, own] = formatChoice();
    m_engine.settings().format = played;
    m_formatNotice = own ? formatConversionText(played, *own) : std::string();
}

StreamFormat PlaybackController::chooseSignalFormat() { return formatChoice().first; }

void PlaybackController::startSignal(std::unique_ptr<signals::SignalRenderer> renderer)
{
    if (m_stopPending || !renderer)
        return;
    if (isPlaying())
        stop();
    if (!m_blocks.complete()) {
        m_view.showWarning("Failed to get memory for output buffers");
        return;
    }
    // The renderer's format is the caller's choice; the notice compares it
    // with the output's own, as at a start.
    const StreamFormat format = renderer->format();
    const std::optional<StreamFormat> own = m_device.outputFormat();
    m_formatNotice = own ? formatConversionText(format, *own) : std::string();

    const uint32_t result = m_device.open(pcmFormat(format));
    if (result != audio::kNoError) {
        m_view.showWarning(openFailureText(result, m_view.decimalSeparator(), m_device.openFailureReason(), format));
        return;
    }

    m_signal = std::move(renderer);
    m_signalUnheard.clear();
    m_signalChanges.clear();
    m_signalChangesBase = 0;
    m_signalEnded = false;
    m_playbackId = m_device.playbackId();
    m_blocksInFlight = 0;
    m_failureShown = false;
    m_state = PlaybackState::Opening;
    m_view.setFormatNotice(m_formatNotice);
    // The window's signal settings do not shape a test signal: they stay
    // put while it plays, as for a programmed sweep.
    for (Control c : {Control::ChannelModeGroup, Control::HalfOctaveMarkerGroup, Control::HalfOctaveMarkerCheck,
                      Control::StartFrequency, Control::EndFrequency})
        m_view.setControlEnabled(c, false);
    setSignalControlsEnabled(false);

    if (const std::optional<audio::Output> missing = m_device.missingOutput()) {
        m_device.chooseOutput({});
        m_view.showMessage(outputFallbackText(*missing));
    }
}

void PlaybackController::startSignalBlocks()
{
    m_blocks.reset();
    m_nextBlock = 0;
    m_unheard.clear();
    m_signalUnheard.clear();
    m_signalChanges.clear();
    m_signalChangesBase = 0;
    m_cursor.blocksReturned = 0;
    m_cursor.blocksWritten = 0;
    m_cursor.allStepsQueued = false;
    for (size_t i = 0; i < 2; ++i) {
        m_device.prepare(m_blocks.block(i));
        queueSignalBlock(m_blocks.block(i));
    }
    m_view.setLampState(LampState::Playing);
    if (m_blocksInFlight == 0)
        endPlayback();
}

void PlaybackController::queueSignalBlock(audio::StreamBlock* block)
{
    if (isStopping() || m_signalEnded)
        return;
    const StreamFormat format = m_signal->format();
    const int64_t frames = std::max(1, format.rate / kSignalBlocksPerSecond);
    auto before = std::make_unique<signals::SignalRenderer>(*m_signal);
    const int64_t rendered = m_signal->render(block->samples(), frames);
    m_signalEnded = rendered < frames;
    if (rendered <= 0)
        return;
    block->setByteCount(static_cast<uint32_t>(rendered * format.bytesPerFrame()));
    block->setId(m_nextBlock++);
    if (m_device.write(block) != audio::kNoError) {
        // A refused block never comes back: the signal stands where the
        // block began, and the playback ends once the others are back.
        m_signal = std::move(before);
        m_signalEnded = false;
        return;
    }
    ++m_cursor.blocksWritten;
    ++m_blocksInFlight;
    if (m_signalUnheard.size() >= kSignalUnheardLimit)
        m_signalUnheard.pop_front();
    m_signalUnheard.push_back({block->id(), std::move(before), m_signalChangesBase + m_signalChanges.size()});
}

void PlaybackController::changeSignal(const std::function<void(signals::SignalRenderer&)>& change)
{
    if (!isPlayingSignal() || !change)
        return;
    m_signalChanges.push_back(change);
    // What the device holds from a little ahead of the speaker on comes back
    // and is rendered anew: from the copy of the block the cut falls in,
    // run on over the frames of it kept, as it was played, then with every
    // change made since that block was rendered, this one last. Once a
    // drain is asked for, the end is written and nothing is taken back.
    bool renderedAnew = false;
    if (m_state == PlaybackState::Playing && m_blocksInFlight > 0) {
        if (const std::optional<audio::OutputDevice::TakeBack> cut = m_device.takeBackFrom(kSignalChangeLead)) {
            const auto from = std::find_if(m_signalUnheard.begin(), m_signalUnheard.end(),
                                           [&](const SignalBlock& b) { return b.block == cut->block; });
            if (from != m_signalUnheard.end()) {
                auto signal = std::make_unique<signals::SignalRenderer>(*from->before);
                skipSignalFrames(*signal, static_cast<int64_t>(cut->framesKept));
                for (uint64_t i = from->changesBefore - m_signalChangesBase; i < m_signalChanges.size(); ++i)
                    m_signalChanges[static_cast<size_t>(i)](*signal);
                m_signal = std::move(signal);
                m_signalUnheard.erase(cut->framesKept > 0 ? std::next(from) : from, m_signalUnheard.end());
                m_signalEnded = false;
                renderedAnew = true;
            }
        }
    }
    if (!renderedAnew)
        change(*m_signal);
    forgetSignalChangesHeard();
}

void PlaybackController::skipSignalFrames(signals::SignalRenderer& signal, int64_t frames)
{
    // Rendered and dropped, a block's worth at a time: the renderer's state
    // (phase, ramps) is what the speaker reaches.
    std::vector<uint8_t> scratch(static_cast<size_t>(kMaxBufferBytes));
    const int64_t most = static_cast<int64_t>(scratch.size()) / signal.format().bytesPerFrame();
    while (frames > 0) {
        const int64_t n = signal.render(scratch.data(), std::min(frames, most));
        if (n <= 0)
            break;
        frames -= n;
    }
}

void PlaybackController::forgetSignalChangesHeard()
{
    // Changes made before the oldest block still held are never replayed.
    const uint64_t oldest =
        m_signalUnheard.empty() ? m_signalChangesBase + m_signalChanges.size() : m_signalUnheard.front().changesBefore;
    while (m_signalChangesBase < oldest && !m_signalChanges.empty()) {
        m_signalChanges.pop_front();
        ++m_signalChangesBase;
    }
}

void PlaybackController::setSignalControlsEnabled(bool enabled)
{
    for (Control c :
         {Control::LeftLevel, Control::RightLevel, Control::LeftLevelReadout, Control::RightLevelReadout,
          Control::LeftOn, Control::RightOn, Control::RangeGroup, Control::SweepLawGroup, Control::SignalGroup})
        m_view.setControlEnabled(c, enabled);
}

void PlaybackController::stop(uint64_t fadeFrom)
{
    if (!isPlaying() || m_stopPending)
        return;
    m_state = PlaybackState::Stopping;
    m_device.fadeOut(fadeFrom);
    // Only a block coming back closes the device; with none queued (the
    // open not yet reported, or nothing could be queued) close it here.
    if (m_blocksInFlight == 0)
        m_device.close();
    m_stopPending = true;
    while (m_state != PlaybackState::Closed)
        m_view.waitForNextEvent();
    m_stopPending = false;
}

void PlaybackController::restartIfPlaying()
{
    if (isPlaying() && !m_signal)
        start();
}

void PlaybackController::startOrStop()
{
    if (isPlaying())
        stop();
    else
        start();
}

void PlaybackController::setManualFrequency(Channel channel, long double hz)
{
    (channel == Channel::Left ? m_cursor.leftHz : m_cursor.rightHz) = hz;
}

void PlaybackController::stopBeforeClosing()
{
    // Once stopped the controller is Closed (or Idle, when nothing played):
    // later events of the playback are dropped or queue nothing.
    stop();
}

void PlaybackController::requestManualStep(ManualStep step)
{
    if (step == ManualStep::None || m_signal)
        return;
    m_cursor.pendingManualStep = step;
    stepAtOnce();
}

void PlaybackController::stepAtOnce()
{
    if (!isPlaying() || m_signal || m_engine.settings().kind != SignalKind::Manual || m_blocksInFlight == 0)
        return;
    const std::optional<uintptr_t> first = m_device.takeBackUnheard();
    if (!first)
        return;
    const auto from =
        std::find_if(m_unheard.begin(), m_unheard.end(), [&](const WrittenBlock& b) { return b.block == *first; });
    if (from == m_unheard.end())
        return;
    // The oscillator goes back to where the first block taken back began,
    // before any step that block took: a step not yet heard gives way to
    // this one. The blocks coming back are refilled from there, the step
    // first.
    m_cursor.leftHz = from->leftBeforeStep;
    m_cursor.rightHz = from->rightBeforeStep;
    m_engine.setPhases(from->phases);
    m_unheard.erase(from, m_unheard.end());
}

void PlaybackController::handleDeviceEvent(const audio::DeviceEvent& event)
{
    if (event.playbackId != m_playbackId)
        return;
    switch (event.kind) {
    case audio::EventKind::Opened: deviceOpened(); break;
    case audio::EventKind::BlockReturned: blockReturned(event.block); break;
    case audio::EventKind::BlockHeard: blockHeard(event.blockId); break;
    case audio::EventKind::Drained:
        // The last block of a sweep that ends by itself has been heard.
        if (!isStopping()) {
            m_state = PlaybackState::Stopping;
            m_device.reset();
            m_device.close();
        }
        break;
    case audio::EventKind::Closed: deviceClosed(); break;
    case audio::EventKind::Failed:
    case audio::EventKind::OutputLost:
        // The output chosen gone: the sound must not go on elsewhere (a
        // measurement would land on the wrong output), so the playback ends
        // as at a failure, in words of its own.
        if (!m_failureShown) {
            m_failureShown = true;
            if (!isStopping())
                endPlayback();
            m_view.showMessage(event.kind == audio::EventKind::Failed ? "Error playing waveform audio.\r" + event.text
                                                                      : outputLostText(event.text));
        }
        break;
    }
}

void PlaybackController::endPlayback()
{
    m_state = PlaybackState::Stopping;
    m_device.reset();
    if (m_blocksInFlight == 0)
        m_device.close();
}

void PlaybackController::deviceOpened()
{
    // A stop that came before the open was reported has closed the device.
    if (isStopping())
        return;
    m_state = PlaybackState::Playing;
    m_view.setStartButtonText("&STOP");
    if (m_signal) {
        startSignalBlocks();
        return;
    }
    m_engine.ensureTables();

    m_blocks.reset();
    audio::StreamBlock* first = m_blocks.block(0);
    audio::StreamBlock* second = m_blocks.block(1);
    m_nextBlock = 0;
    m_unheard.clear();
    m_lastNowText.clear();

    int32_t frames = 0;
    try {
        // A stepped signal starts at F1; a manual tone where its bars stand.
        m_cursor.leftHz = m_engine.settings().startHz;
        m_cursor.rightHz = m_engine.settings().startHz;
        if (m_engine.settings().kind == SignalKind::Manual)
            m_view.applyManualFrequencies();
        frames = m_engine.preparePlayback(first->samples());
        if (isStepped(m_engine.settings().kind))
            m_cursor.lastMarkedHalfOctave = m_cursor.nextHalfOctave = halfOctaveIndex(m_cursor.leftHz);
    } catch (const std::exception& e) {
        // A fault in the arithmetic.
        m_view.showMessage(std::string("Cannot prepare the playback: ") + e.what());
        endPlayback();
        return;
    }

    const auto frameBytes = static_cast<uint32_t>(m_engine.settings().format.bytesPerFrame());
    if (isLooping(m_engine.settings().kind)) {
        first->setByteCount(frameBytes * static_cast<uint32_t>(frames));
        first->set(audio::BlockFlag::LoopStart);
        first->set(audio::BlockFlag::LoopEnd);
        first->setLoopCount(kLoopForever);
        m_device.prepare(first);
        m_device.prepare(second);
        // An empty loop (pink noise without its source) is not queued.
        if (frames > 0 && m_device.write(first) == audio::kNoError)
            ++m_blocksInFlight;
    } else {
        // A tone plays the blocks a save of it renders (a manual one short
        // blocks, so that a step is heard soon); a sweep one block a step.
        const int32_t blockFrames = signalKindTraits(m_engine.settings().kind).sweepOfSteps
                                        ? m_engine.blockFrames()
                                        : m_engine.toneBlockFrames();
        first->setByteCount(frameBytes * static_cast<uint32_t>(blockFrames));
        second->setByteCount(first->byteCount());
        m_cursor.blocksReturned = 0;
        m_cursor.blocksWritten = 0;
        m_cursor.allStepsQueued = false;
        m_device.prepare(first);
        queueNextStep(first);
        m_device.prepare(second);
        queueNextStep(second);
    }
    m_view.setLampState(LampState::Playing);
    if (m_blocksInFlight == 0)
        endPlayback();
}

void PlaybackController::queueNextStep(audio::StreamBlock* block)
{
    const SignalSettings& settings = m_engine.settings();
    if (isStopping() || m_cursor.allStepsQueued)
        return;

    // A manual step asked for since the last block is heard in this one.
    const long double leftBeforeStep = m_cursor.leftHz;
    const long double rightBeforeStep = m_cursor.rightHz;
    if (settings.kind == SignalKind::Manual) {
        if (m_cursor.pendingManualStep == ManualStep::Up || m_cursor.pendingManualStep == ManualStep::Down) {
            const bool up = m_cursor.pendingManualStep == ManualStep::Up;
            const StepFactors steps = m_engine.stepFactors();
            long double f = m_cursor.leftHz;
            if (settings.law == SweepLaw::Linear)
                f = up ? f + steps.linear : f - steps.linear;
            else
                f = f * (up ? steps.logUp : steps.logDown);
            // A step stops at 1 Hz and at the highest whole hertz below half
            // the frame rate, whichever way the key moves the frequency (a
            // sweep from a high F1 to a low F2 steps down on Page Up), and
            // never turns back: a tone already past that bound stays put.
            const long double from = m_cursor.leftHz;
            if (f >= nyquistHz(settings.format.rate))
                f = std::max<long double>(from, highestToneHz(settings.format.rate));
            else if (f < 1)
                f = std::min<long double>(from, 1);
            // A step takes both channels to the left's new frequency, bars
            // locked or not; the bars are told, so that they show it.
            if (std::isfinite(f)) {
                m_cursor.leftHz = f;
                m_cursor.rightHz = f;
            }
            m_view.showManualFrequencies(m_cursor.leftHz, m_cursor.rightHz);
        }
        m_cursor.pendingManualStep = ManualStep::None;
    }

    // What the window shows once this block is heard, and where it began.
    WrittenBlock shown{m_nextBlock,       m_cursor.leftHz, false,          m_cursor.rightHz,
                       m_engine.phases(), leftBeforeStep,  rightBeforeStep};
    if (settings.kind == SignalKind::Slow && settings.halfOctaveMarkers &&
        m_cursor.lastMarkedHalfOctave != m_cursor.nextHalfOctave) {
        std::fill_n(block->samples(), block->byteCount(), uint8_t{0});
        m_cursor.lastMarkedHalfOctave = m_cursor.nextHalfOctave;
        shown.marker = true;
    } else {
        const auto frameBytes = static_cast<uint32_t>(settings.format.bytesPerFrame());
        m_engine.renderStep(block->samples(), static_cast<int32_t>(block->byteCount() / frameBytes), m_cursor.leftHz,
                            m_cursor.rightHz);
    }
    m_cursor.queuedHz = m_cursor.leftHz;

    // A refused block never comes back, so it is not counted, and its step
    // is tried again with the next block.
    block->setId(m_nextBlock++);
    const bool written = m_device.write(block) == audio::kNoError;
    if (written) {
        ++m_cursor.blocksWritten;
        ++m_blocksInFlight;
        // A device that never reports blocks heard must not make this grow
        // without end; 2^16 blocks is far more than any device holds.
        if (m_unheard.size() >= kUnheardLimit)
            m_unheard.pop_front();
        m_unheard.push_back(shown);
    }

    if (signalKindTraits(settings.kind).sweepOfSteps) {
        m_cursor.allStepsQueued = m_cursor.blocksWritten >= settings.steps.count;
        if (!m_cursor.allStepsQueued) {
            // Each step carried from the one before, as a save renders it.
            if (written)
                m_cursor.leftHz = m_engine.nextStepFrequency(m_cursor.leftHz);
            m_cursor.rightHz = m_cursor.leftHz;
            m_cursor.nextHalfOctave = halfOctaveIndex(m_cursor.leftHz);
        }
    }
}

void PlaybackController::blockReturned(audio::StreamBlock* block)
{
    if (m_blocksInFlight > 0)
        --m_blocksInFlight;
    if (m_signal || isStepped(m_engine.settings().kind)) {
        ++m_cursor.blocksReturned;
        if (!isStopping()) {
            if (m_cursor.blocksReturned < m_cursor.blocksWritten) {
                if (m_signal)
                    queueSignalBlock(block);
                else
                    queueNextStep(block);
            }
            // Every block written is back and none follows (the sweep is
            // done, or a refill was refused): the playback ends once the
            // last of them has been heard.
            if (m_cursor.blocksReturned >= m_cursor.blocksWritten && m_state != PlaybackState::Draining) {
                m_state = PlaybackState::Draining;
                m_device.drain();
            }
        }
    }
    // A looping block that comes back without a stop is ignored.
    if (isStopping()) {
        m_device.reset();
        m_device.close();
    }
}

void PlaybackController::blockHeard(uintptr_t block)
{
    // A test signal's copies are kept until the block after theirs is heard:
    // a live change may cut into the block playing.
    if (m_signal) {
        while (!m_signalUnheard.empty() && m_signalUnheard.front().block < block)
            m_signalUnheard.pop_front();
        forgetSignalChangesHeard();
        return;
    }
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
    if (block == 0 || (m_engine.settings().kind == SignalKind::Manual && now == m_lastNowText))
        return;
    m_lastNowText = now;
    m_view.setNowPlayingText(now);
}

void PlaybackController::deviceClosed()
{
    m_device.unprepare(m_blocks.block(0));
    m_device.unprepare(m_blocks.block(1));
    m_unheard.clear();
    m_signal.reset();
    m_signalUnheard.clear();
    m_signalChanges.clear();
    m_signalChangesBase = 0;
    m_signalEnded = false;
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
    m_state = PlaybackState::Closed;
}

}  // namespace zv
