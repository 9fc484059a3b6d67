// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/signal_engine.h"

#include "engine/pink_source.h"
#include "engine/background_writer.h"
#include "engine/quarter_sine.h"

#include "base/program_folder.h"
#include "riff/riff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zv {

namespace {

constexpr long double kHalfOctavesPerDecade = 6.64385618977431L;
// One loop period of mono 16-bit samples at rate, a sample buffer's frames.
constexpr int32_t pinkSourceBytes(int32_t rate) { return bufferFrames(rate) * 2; }

class CallocAllocator final : public Allocator {
public:
    // The memory comes zeroed, so sample buffers start out silent and stream blocks start with all
    // their bytes clear.
    void* allocate(size_t bytes) override { return std::calloc(1, bytes); }
    void free(void* block) override { std::free(block); }
};

// The precise oscillator: kLanes rotations side by side (so that no sample
// waits on the one before it), each turning by kLanes increments per frame
// it takes, all started again from the exact phase every kResyncFrames
// frames, so that the rounding of the rotations never adds up.
constexpr int32_t kLanes = 8;
constexpr int32_t kResyncFrames = 1024;
// What a long save hands its writing thread at a time, in how many buffers,
// and from what length on it has that thread.
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr size_t kBatches = 4;
constexpr uint64_t kThreadedSaveBytes = uint64_t{1} << 24;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// A point on the unit circle at phase / 2^30 of a turn.
struct Turn {
    double c = 1;
    double s = 0;
};
Turn turnAt(uint32_t phase)
{
    const double angle = kTwoPi * (static_cast<double>(phase & kPhaseMask) * 0x1p-30);
    return {std::cos(angle), std::sin(angle)};
}

// `frames` samples of amplitude * sin(2 pi phase / 2^30) from phase on, the
// phase advancing by step a frame, one sample every `stride` bytes. Returns
// the phase after them.
//
// kTwin (+1 or -1, never with dither) also stores each sample, times kTwin, at
// `twin` bytes after it: the other channel of a tone both play alike.
template <typename W, bool kDithered, int kTwin = 0>
uint32_t preciseSine(uint8_t* out, size_t stride, int32_t frames, uint32_t phase, uint32_t step, double amplitude,
                     Dither* ditherOrNull, size_t twin = 0)
{
    static_assert(!(kDithered && kTwin != 0), "dithered channels differ");
    const auto put = [twin](uint8_t* at, double x, Dither* d) {
        putSample<W>(at, x, d);
        if constexpr (kTwin != 0)
            putSample<W>(at + twin, kTwin * x, nullptr);
        else
            static_cast<void>(twin);
    };
    // Without dither the sample writer is given a constant null, so that the
    // dither's test leaves the loop.
    Dither* const dither = kDithered ? ditherOrNull : nullptr;
    // Lane j starts j increments on; every lane turns by kLanes increments.
    std::array<Turn, kLanes> offsets;
    for (int32_t j = 0; j < kLanes; ++j)
        offsets[static_cast<size_t>(j)] = turnAt(static_cast<uint32_t>(j) * step);
    const Turn advance = turnAt(static_cast<uint32_t>(kLanes) * step);
    std::array<double, kLanes> c{};
    std::array<double, kLanes> s{};
    for (int32_t done = 0; done < frames; done += kResyncFrames) {
        const Turn start = turnAt(phase);
        for (size_t j = 0; j < kLanes; ++j) {
            c[j] = amplitude * (start.c * offsets[j].c - start.s * offsets[j].s);
            s[j] = amplitude * (start.s * offsets[j].c + start.c * offsets[j].s);
        }
        const int32_t n = std::min(kResyncFrames, frames - done);
        int32_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            for (size_t j = 0; j < kLanes; ++j)
                put(out + j * stride, s[j], dither);
            out += kLanes * stride;
            for (size_t j = 0; j < kLanes; ++j) {
                const double nc = c[j] * advance.c - s[j] * advance.s;
                s[j] = s[j] * advance.c + c[j] * advance.s;
                c[j] = nc;
            }
        }
        // The last frames, fewer than the lanes, come from the first lanes.
        for (size_t j = 0; j < static_cast<size_t>(n - i); ++j) {
            put(out, s[j], dither);
            out += stride;
        }
        phase = (phase + static_cast<uint32_t>(n) * step) & kPhaseMask;
    }
    return phase;
}

// The hourglass for the length of a render, also when it ends in a fault.
class BusyCursor {
public:
    explicit BusyCursor(EngineHost& host) : m_host(host) { m_host.setBusy(true); }
    ~BusyCursor() { m_host.setBusy(false); }
    // A copy would clear the busy state a second time, and too early, when it was destroyed.
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    EngineHost& m_host;
};

// Fills `frames` frames of buffer with a mono noise source, sampleAt(k)
// for frame k in order (from -1 to just below 1 of full scale), scaled by
// each channel's gain (the right one negated in anti-phase) and the format's
// noise scale. Returns the frames written.
template <typename SampleAt>
int32_t scaleToStereo(const SignalSettings& settings, Dither* dither, uint8_t* buffer, int32_t frames,
                      SampleAt sampleAt)
{
    const StereoGains gains = settings.gains();
    const long double gl = gains.left;
    const long double gr = settings.channelMode == ChannelMode::AntiPhase ? -gains.right : gains.right;
    withSampleWriter(settings.format.sample, [&](auto writer) {
        using W = decltype(writer);
        constexpr size_t kBytes = sampleFormatTraits(W::kFormat).bytes;
        uint8_t* out = buffer;
        for (int32_t k = 0; k < frames; ++k) {
            const long double sample = sampleAt(k) * W::kNoiseScale;
            putSample<W>(out, gl * sample, dither);
            putSample<W>(out + kBytes, gr * sample, dither);
            out += 2 * kBytes;
        }
    });
    return frames;
}

}  // namespace

// Built on first use and shared by every caller; it holds no state of its own.
Allocator& defaultAllocator()
{
    static CallocAllocator allocator;
    return allocator;
}

// 1000 Hz gives 3 * 6.64 = 19.93 and so index 19. Zero and negative frequencies raise the faults
// of log10.
int32_t halfOctaveIndex(long double f) { return trunc(log10(f) * kHalfOctavesPerDecade); }

long double manualBarFrequency(int32_t f1, int32_t f2, SweepLaw law, int32_t max, int32_t min, int32_t position)
{
    if (max <= min)
        return f1;
    const long double span = static_cast<long double>(static_cast<int64_t>(max) - min);
    const int64_t fromTop = static_cast<int64_t>(max) - position;
    if (law == SweepLaw::Linear)
        return static_cast<long double>((static_cast<int64_t>(f2) - f1) * fromTop) / span + f1;
    return exp(ln(divide(f2, f1)) * static_cast<long double>(fromTop) / span) * f1;
}

int32_t manualBarPosition(int32_t f1, int32_t f2, SweepLaw law, int32_t max, int32_t min, long double f)
{
    if (max <= min || f1 == f2 || !(f > 0))
        return max;
    const long double span = static_cast<long double>(static_cast<int64_t>(max) - min);
    // Log bars need both ends above zero; F1 and F2 that are not are refused
    // before a tone plays.
    long double fromTop = 0;
    if (law == SweepLaw::Linear)
        fromTop = (f - f1) * span / (static_cast<long double>(f2) - f1);
    else if (f1 > 0 && f2 > 0)
        fromTop = std::log(f / f1) * span / std::log(static_cast<long double>(f2) / f1);
    if (!std::isfinite(fromTop))
        return max;
    const long double position = std::clamp(static_cast<long double>(max) - std::round(fromTop),
                                            static_cast<long double>(min), static_cast<long double>(max));
    return static_cast<int32_t>(position);
}

SignalEngine::SignalEngine(SignalSettings& settings, EngineHost& host, Allocator& allocator)
    : m_settings(settings), m_host(host), m_allocator(allocator)
{
    m_renderBuffer = static_cast<uint8_t*>(m_allocator.allocate(kMaxBufferBytes));
    if (!m_renderBuffer)
        m_host.showMessage("Failed to get memory for output buffers");

    const size_t tableBytes = kSineTableLength * sizeof(int16_t);
    m_left.samples = static_cast<int16_t*>(m_allocator.allocate(tableBytes));
    m_right.samples = static_cast<int16_t*>(m_allocator.allocate(tableBytes));
    if (!m_left.samples || !m_right.samples)
        m_host.showMessage("Failed to get memory for sine-wave tables");

    m_settings.pinkSourcePath = programFolder() + "pink.wav";
}

SignalEngine::~SignalEngine()
{
    m_allocator.free(m_renderBuffer);
    m_allocator.free(m_left.samples);
    m_allocator.free(m_right.samples);
    dropPinkNoise();
}

bool SignalEngine::markStaleTables()
{
    const StereoGains gains = m_settings.gains();
    bool changed = false;
    if (m_left.gain != gains.left) {
        m_left.valid = false;
        changed = true;
    }
    if (m_right.gain != gains.right) {
        m_right.valid = false;
        changed = true;
    }
    return changed;
}

void SignalEngine::markTablesStale()
{
    m_left.valid = false;
    m_right.valid = false;
}

TableState SignalEngine::tableState(Channel channel) const
{
    const Table& t = channel == Channel::Left ? m_left : m_right;
    return {t.valid, t.gain};
}

const int16_t* SignalEngine::sineTable(Channel channel) const
{
    return channel == Channel::Left ? m_left.samples : m_right.samples;
}

void buildSineTable(int16_t* table, long double gain)
{
    if (!table)
        return;
    table[0] = 0;
    const int16_t peak = static_cast<int16_t>(round(gain * 32767.0L));
    table[8192] = peak;
    table[16384] = 0;
    table[24576] = static_cast<int16_t>(-peak);
    for (int32_t n = 1; n <= 8191; ++n) {
        const long double s = kQuarterSine[n];
        const int16_t v = static_cast<int16_t>(round(s * 32767.0L * gain));
        table[n] = v;
        table[16384 - n] = v;
        table[16384 + n] = static_cast<int16_t>(-v);
        table[32768 - n] = static_cast<int16_t>(-v);
    }
}

void SignalEngine::ensureLeftTable()
{
    const StereoGains gains = m_settings.gains();
    if (m_left.valid || !m_left.samples)
        return;
    buildSineTable(m_left.samples, gains.left);
    m_left.gain = gains.left;
    m_left.amplitude = gains.left;
    m_left.valid = true;
}

void SignalEngine::ensureRightTable()
{
    const StereoGains gains = m_settings.gains();
    if (m_right.valid || !m_right.samples)
        return;
    const long double gain = m_settings.channelMode == ChannelMode::AntiPhase ? -gains.right : gains.right;
    if (m_left.valid && m_left.samples && m_left.gain == gains.right) {
        // Same gain as the left table: rounding is symmetric about zero, so
        // the copy, or its negation, is exactly what a build would give.
        for (int32_t n = 0; n < kSineTableLength; ++n)
            m_right.samples[n] = static_cast<int16_t>(gain < 0 ? -m_left.samples[n] : m_left.samples[n]);
    } else {
        buildSineTable(m_right.samples, gain);
    }
    m_right.gain = gains.right;
    m_right.amplitude = gain;
    m_right.valid = true;
}

void SignalEngine::ensureTables()
{
    ensureLeftTable();
    ensureRightTable();
}

void SignalEngine::oscillate(Channel channel, uint8_t* buffer, long double frequency, uint32_t& phase,
                             int32_t startFrame, int32_t frames)
{
    const StreamFormat format = m_settings.format;
    const int32_t capacity = sampleBufferFrames();
    if (capacity == 0)
        return;
    const int32_t inc = round((frequency * 0x1p30L) * (1.0L / format.rate));
    const Table& t = channel == Channel::Left ? m_left : m_right;
    if (!t.samples || !buffer)
        return;
    if (frames <= 0 || startFrame < 0 || startFrame >= capacity)
        return;
    frames = std::min(frames, capacity - startFrame);

    const size_t sampleBytes = sampleFormatTraits(format.sample).bytes;
    const size_t stride = 2 * sampleBytes;
    uint8_t* out = buffer + static_cast<size_t>(startFrame) * stride + (channel == Channel::Right ? sampleBytes : 0);
    const uint32_t step = static_cast<uint32_t>(inc);
    const uint32_t from = phase & kPhaseMask;
    if (format.sample == SampleFormat::S16 && !m_settings.dither) {
        // The gain-scaled table, as every 16-bit render has always been.
        const int16_t* table = t.samples;
        uint32_t ph = from;
        for (int32_t i = 0; i < frames; ++i) {
            samples::S16::store(out, table[ph >> 15]);
            out += stride;
            ph = (ph + step) & kPhaseMask;
        }
        phase = ph;
        return;
    }
    Dither* d = dither();
    phase = withSampleWriter(format.sample, [&](auto writer) {
        using W = decltype(writer);
        const auto amplitude = static_cast<double>(t.amplitude * W::kSineScale);
        return d ? preciseSine<W, true>(out, stride, frames, from, step, amplitude, d)
                 : preciseSine<W, false>(out, stride, frames, from, step, amplitude, nullptr);
    });
}

void SignalEngine::renderStep(uint8_t* buffer, int32_t frames, long double leftHz, long double rightHz)
{
    // Both channels alike (the same tone, phase and level, or its negation)
    // in a precise format without dither: one oscillator, stored twice.
    const StreamFormat format = m_settings.format;
    const bool precise = format.sample != SampleFormat::S16 || m_settings.dither;
    const int twin = m_right.amplitude == m_left.amplitude ? 1 : m_right.amplitude == -m_left.amplitude ? -1 : 0;
    if (precise && !m_settings.dither && twin != 0 && leftHz == rightHz && m_phases.left == m_phases.right && buffer &&
        m_left.samples && m_right.samples && frames > 0) {
        const int32_t inc = round((leftHz * 0x1p30L) * (1.0L / format.rate));
        frames = std::min(frames, sampleBufferFrames());
        const size_t sampleBytes = sampleFormatTraits(format.sample).bytes;
        const auto step = static_cast<uint32_t>(inc);
        m_phases.left = withSampleWriter(format.sample, [&](auto writer) {
            using W = decltype(writer);
            const auto amplitude = static_cast<double>(m_left.amplitude * W::kSineScale);
            const uint32_t from = m_phases.left & kPhaseMask;
            return twin > 0 ? preciseSine<W, false, 1>(buffer, 2 * sampleBytes, frames, from, step, amplitude, nullptr,
                                                       sampleBytes)
                            : preciseSine<W, false, -1>(buffer, 2 * sampleBytes, frames, from, step, amplitude, nullptr,
                                                        sampleBytes);
        });
        m_phases.right = m_phases.left;
        return;
    }
    oscillate(Channel::Left, buffer, leftHz, m_phases.left, 0, frames);
    oscillate(Channel::Right, buffer, rightHz, m_phases.right, 0, frames);
}

int32_t SignalEngine::fillFastSweep(uint8_t* buffer, int32_t steps)
{
    m_steps.linear = divide((m_settings.endHz + 0.01L) - m_settings.startHz, steps - 1);
    m_steps.logUp = exp(divide(ln(divide(m_settings.endHz, m_settings.startHz)), steps - 1));
    if (!buffer || !m_left.samples || !m_right.samples)
        return 0;

    const int32_t lead = steps / 3;
    const int32_t slots = steps + lead;
    const int32_t perSlot = sampleBufferFrames() / slots;
    const size_t frameBytes = static_cast<size_t>(m_settings.format.bytesPerFrame());

    uint32_t left = 0;
    uint32_t right = 0;
    long double f = m_settings.startHz;
    int32_t pos = 0;
    for (int32_t j = 1; j <= slots; ++j) {
        if (j <= lead) {
            std::memset(buffer + static_cast<size_t>(pos) * frameBytes, 0, static_cast<size_t>(perSlot) * frameBytes);
        } else {
            oscillate(Channel::Left, buffer, f, left, pos, perSlot);
            oscillate(Channel::Right, buffer, f, right, pos, perSlot);
            f = m_settings.law == SweepLaw::Linear ? f + m_steps.linear : f * m_steps.logUp;
        }
        pos += perSlot;
    }
    return pos;
}

void SignalEngine::recordNoiseGains()
{
    const StereoGains gains = m_settings.gains();
    // The recorded gains are what the level check compares against. Once they
    // stop describing a table, that table must be rebuilt before it is used
    // again, or a sweep after a noise could play at a level no longer set.
    if (m_left.gain != gains.left)
        m_left.valid = false;
    if (m_right.gain != gains.right)
        m_right.valid = false;
    m_left.gain = gains.left;
    m_right.gain = gains.right;
}

int32_t SignalEngine::fillWhiteNoise(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    recordNoiseGains();
    // The draw spans -1 .. just below 1 of the noise's full scale; at 16 bits
    // that is draw * 65536 - 32768, exactly.
    return scaleToStereo(m_settings, dither(), buffer, sampleBufferFrames(),
                         [this](int32_t) { return m_random.next() * 2.0L - 1.0L; });
}

int32_t SignalEngine::fillPinkNoise(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    // A source loaded for another rate is loaded again for this one.
    if (!m_pinkSource || m_pinkRate != m_settings.format.rate)
        loadPinkNoise(m_settings.pinkSourcePath);
    if (!m_pinkSource)
        return 0;
    recordNoiseGains();
    // A source sample v is v / 32768 of the format's full scale.
    return scaleToStereo(m_settings, dither(), buffer, sampleBufferFrames(),
                         [this](int32_t k) -> long double { return m_pinkSource[k] * 0x1p-15L; });
}

void SignalEngine::oscillate(Channel channel, int16_t* buffer, long double frequency, uint32_t& phase, int32_t start,
                             int32_t frames)
{
    if (rendersDefaultFormat())
        oscillate(channel, reinterpret_cast<uint8_t*>(buffer), frequency, phase, start / 2, frames);
}

void SignalEngine::renderStep(int16_t* buffer, int32_t frames, long double leftHz, long double rightHz)
{
    if (rendersDefaultFormat())
        renderStep(reinterpret_cast<uint8_t*>(buffer), frames, leftHz, rightHz);
}

int32_t SignalEngine::fillFastSweep(int16_t* buffer, int32_t steps)
{
    return rendersDefaultFormat() ? fillFastSweep(reinterpret_cast<uint8_t*>(buffer), steps) : 0;
}

int32_t SignalEngine::fillWhiteNoise(int16_t* buffer)
{
    return rendersDefaultFormat() ? fillWhiteNoise(reinterpret_cast<uint8_t*>(buffer)) : 0;
}

int32_t SignalEngine::fillPinkNoise(int16_t* buffer)
{
    return rendersDefaultFormat() ? fillPinkNoise(reinterpret_cast<uint8_t*>(buffer)) : 0;
}

int32_t SignalEngine::preparePlayback(int16_t* loopBuffer)
{
    return rendersDefaultFormat() ? preparePlayback(reinterpret_cast<uint8_t*>(loopBuffer)) : 0;
}

void SignalEngine::dropPinkNoise()
{
    if (m_pinkSource) {
        m_allocator.free(m_pinkSource);
        m_pinkSource = nullptr;
    }
    m_pinkRate = 0;
}

void SignalEngine::loadPinkNoise(const std::string& settingsPath)
{
    dropPinkNoise();
    const std::string path = pinkSourcePathAt(settingsPath, m_settings.format.rate);
    int err = 0;
    auto file = riff::openForReading(path, err);
    if (!file) {
        // The system's reason on a line of its own, under the usual text.
        m_host.showMessage("Error opening pink noise wave file (" + path + ")\r" + riff::openFailureCause(path, err));
        return;
    }
    loadPinkNoise(*file, path);
}

void SignalEngine::loadPinkNoise(riff::File& file, const std::string& path)
{
    dropPinkNoise();
    riff::File* f = &file;

    riff::Chunk wave;
    wave.type = riff::fourCC("WAVE");
    if (riff::findChunk(f, wave, nullptr, riff::ChunkSearch::RiffForm) != riff::ChunkResult::Ok) {
        m_host.showMessage("File: " + path + " is not a valid WAVE file");
        return;
    }
    riff::Chunk fmt;
    fmt.id = riff::fourCC("fmt ");
    if (riff::findChunk(f, fmt, &wave, riff::ChunkSearch::ById) != riff::ChunkResult::Ok) {
        m_host.showMessage("WAVE file: " + path + " has no fmt chunk");
        return;
    }
    // Only the first 14 bytes are examined: read no more than a plain PCM
    // format body, whatever size the chunk claims.
    FormatBody body{};
    const int32_t fmtRead = riff::read(f, body.data(), static_cast<int32_t>(std::min<uint32_t>(fmt.size, body.size())));
    riff::leaveChunk(f, fmt);

    riff::Chunk data;
    data.id = riff::fourCC("data");
    if (riff::findChunk(f, data, &wave, riff::ChunkSearch::ById) != riff::ChunkResult::Ok) {
        m_host.showMessage("WAVE file: " + path + " has no data chunk");
        return;
    }
    PcmFormat found = decodeFormatBody(body.data(), static_cast<size_t>(std::max(fmtRead, 0)));
    found.bitsPerSample = kPinkSourceFormat.bitsPerSample;  // not examined
    // 16-bit mono at the rate the file gives, its byte rate agreeing.
    PcmFormat mono = kPinkSourceFormat;
    mono.sampleRate = found.sampleRate;
    mono.bytesPerSecond = found.bytesPerSecond;
    const bool isMono = fmtRead >= 14 && found == mono && found.bytesPerSecond == uint64_t{found.sampleRate} * 2;
    if (!isMono) {
        m_host.showMessage("WAVE file: " + path + " is not 44.1KHz mono");
        return;
    }
    const int32_t rate = m_settings.format.rate;
    const auto sourceRate = static_cast<int32_t>(std::min<uint32_t>(found.sampleRate, INT32_MAX));
    if (!isFrameRate(sourceRate)) {
        m_host.showMessage("WAVE file: " + path + " is at " + std::to_string(found.sampleRate) + " Hz: pink noise at " +
                           std::to_string(rate) +
                           " Hz needs a source at 44100, 48000, 88200, 96000, 176400 or 192000 Hz");
        return;
    }
    const int32_t sourceBytes = pinkSourceBytes(sourceRate);
    if (data.size < static_cast<uint32_t>(sourceBytes)) {
        m_host.showMessage("WAVE file: " + path + " is too short");
        return;
    }
    auto* source = static_cast<int16_t*>(m_allocator.allocate(static_cast<size_t>(pinkSourceBytes(rate))));
    if (!source) {
        m_host.showMessage("Failed to get memory for pink noise buffer");
        return;
    }
    // A source at the rate in use is read straight into place; one at another
    // rate is read whole, then converted.
    std::vector<int16_t> other(sourceRate == rate ? 0 : static_cast<size_t>(bufferFrames(sourceRate)));
    void* into = sourceRate == rate ? static_cast<void*>(source) : other.data();
    // A body that ends before its declared size is short too: the source
    // holds only bytes that came from the file.
    if (riff::read(f, into, sourceBytes) < sourceBytes) {
        m_allocator.free(source);
        m_host.showMessage("WAVE file: " + path + " is too short");
        return;
    }
    // Samples are little-endian in the file, as in memory on this machine.
    if (sourceRate != rate && !convertPinkLoop(other.data(), sourceRate, source, rate)) {
        m_allocator.free(source);
        m_host.showMessage("WAVE file: " + path + " could not be converted from " + std::to_string(sourceRate) +
                           " Hz to " + std::to_string(rate) + " Hz");
        return;
    }
    m_pinkSource = source;
    m_pinkRate = rate;
}

long double SignalEngine::nextStepFrequency(long double f) const
{
    return m_settings.law == SweepLaw::Linear ? f + m_steps.linear : f * m_steps.logUp;
}

int32_t SignalEngine::toneBlockFrames() const
{
    constexpr int32_t kManualBlockMs = 40;
    if (m_settings.kind == SignalKind::Manual)
        return std::min(blockFrames(), m_settings.format.rate * kManualBlockMs / 1000);
    return blockFrames();
}

int32_t SignalEngine::blockFrames() const
{
    const int32_t rate = m_settings.format.rate;
    const int64_t frames = static_cast<int64_t>(m_settings.steps.stepMs) * rate / 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, 0, sampleBufferFrames()));
}

void SignalEngine::prepare()
{
    ensureTables();
    if (!isStepped(m_settings.kind))
        return;
    const int32_t n = std::max(m_settings.steps.count, 2);
    m_steps.logUp = exp(divide(ln(divide(m_settings.endHz, m_settings.startHz)), n - 1));
    m_steps.logDown = divide(1.0L, m_steps.logUp);
    m_steps.linear = divide((m_settings.endHz + 0.01L) - m_settings.startHz, n - 1);
}

int32_t SignalEngine::preparePlayback(uint8_t* loopBuffer)
{
    if (isLooping(m_settings.kind)) {
        ensureTables();
        return fillLoop(loopBuffer);
    }
    prepare();
    return 0;
}

int32_t SignalEngine::prepareSweep(riff::File* file)
{
    if (isLooping(m_settings.kind)) {
        ensureTables();
        const int32_t frames = fillLoop(m_renderBuffer);
        if (frames > 0)
            riff::write(file, m_renderBuffer, frames * m_settings.format.bytesPerFrame());
        return frames;
    }
    prepare();
    if (signalKindTraits(m_settings.kind).sweepOfSteps && file)
        renderSteps(file);
    return 0;
}

int32_t SignalEngine::fillLoop(uint8_t* buffer)
{
    switch (m_settings.kind) {
    case SignalKind::WhiteNoise: return fillWhiteNoise(buffer);
    case SignalKind::PinkNoise: return fillPinkNoise(buffer);
    case SignalKind::FastSmooth: return fillFastSweep(buffer, 1000);
    case SignalKind::FastStepped: return fillFastSweep(buffer, 20);
    case SignalKind::Slow:
    case SignalKind::Programmed:
    case SignalKind::Manual:
    case SignalKind::FixedTone: break;
    }
    return 0;
}

void SignalEngine::renderSteps(riff::File* file)
{
    if (m_settings.steps.count < 1 || !m_renderBuffer)
        return;
    // A playback starts at F1 and takes each later step from the one before as
    // it refills a block (nextStepFrequency), just as this render does:
    // nothing is built ahead, whatever the number of steps.
    BusyCursor busy(m_host);
    const int32_t frames = blockFrames();
    long double f = m_settings.startHz;
    const auto count = static_cast<uint64_t>(m_settings.steps.count);
    const auto bytes = count * static_cast<uint64_t>(frames) * static_cast<uint64_t>(m_settings.format.bytesPerFrame());
    writeBlocks(file, count, bytes, [&](uint64_t i, uint8_t* buffer) {
        if (i > 0)
            f = nextStepFrequency(f);
        renderStep(buffer, frames, f, f);
        return frames * m_settings.format.bytesPerFrame();
    });
}

void SignalEngine::renderTone(riff::File* file, uint64_t frames)
{
    if (!m_renderBuffer)
        return;
    ensureTables();
    BusyCursor busy(m_host);
    const long double f = m_settings.startHz;
    const int32_t frameBytes = m_settings.format.bytesPerFrame();
    // In the blocks a playback of the tone plays: the precise oscillator
    // starts each block from the exact phase, so the same blocks give the
    // same samples to the last bit.
    const int32_t perBuffer = toneBlockFrames();
    if (perBuffer <= 0)
        return;
    const auto per = static_cast<uint64_t>(perBuffer);
    const uint64_t blocks = (frames + per - 1) / per;
    writeBlocks(file, blocks, frames * static_cast<uint64_t>(frameBytes), [&](uint64_t i, uint8_t* buffer) {
        const auto n = static_cast<int32_t>(std::min(frames - i * per, per));
        renderStep(buffer, n, f, f);
        return frameBytes * n;
    });
}

void SignalEngine::writeBlocks(riff::File* file, uint64_t blocks, uint64_t bytes,
                               const std::function<int32_t(uint64_t, uint8_t*)>& render)
{
    // A long save renders its blocks back to back into batches that a thread
    // of its own writes while the next ones render, so that it takes about
    // the longer of the two, not their sum. A batch is handed over once it
    // holds kBatchBytes: a few megabytes of memory however long the save.
    // A short save (or one without a file, or without the batches' memory)
    // writes one block after the other from the render buffer.
    std::array<uint8_t*, kBatches> batches{};
    struct Batches {
        Allocator& allocator;
        std::array<uint8_t*, kBatches>& blocks;
        ~Batches()
        {
            for (uint8_t* b : blocks)
                allocator.free(b);
        }
    } owned{m_allocator, batches};
    bool threaded = file && bytes >= kThreadedSaveBytes;
    for (uint8_t*& b : batches)
        if (threaded)
            threaded = (b = static_cast<uint8_t*>(m_allocator.allocate(kBatchBytes + kMaxBufferBytes))) != nullptr;
    if (!threaded) {
        for (uint64_t i = 0; i < blocks; ++i) {
            const int32_t n = render(i, m_renderBuffer);
            if (riff::write(file, m_renderBuffer, n) != n)
                return;
        }
        return;
    }
    BackgroundWriter writer(file, kBatches);
    size_t k = 0;
    size_t filled = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        filled += static_cast<size_t>(std::max(render(i, batches[k] + filled), 0));
        if (filled >= kBatchBytes || i + 1 == blocks) {
            if (!writer.write(batches[k], static_cast<int32_t>(filled)))
                break;
            k = (k + 1) % kBatches;
            filled = 0;
        }
    }
    writer.finish();
}

std::string SignalEngine::renderProblem() const
{
    if (!m_renderBuffer)
        return "Failed to get memory for output buffers";
    const SignalKindTraits traits = signalKindTraits(m_settings.kind);
    if (!traits.looping && !traits.stepped)
        return "Unknown signal kind " + std::to_string(static_cast<int>(m_settings.kind));
    if (!isFrameRate(m_settings.format.rate))
        return "Unsupported frame rate: " + std::to_string(m_settings.format.rate) + " Hz";
    if (traits.noise)
        return "";
    if (!m_left.samples || !m_right.samples)
        return "Failed to get memory for sine-wave tables";
    // Frequencies at or above half the frame rate would sound folded back
    // below it (or not at all); zero or negative ones have no logarithm.
    const int32_t highest = highestToneHz(m_settings.format.rate);
    const auto badFrequency = [highest](const char* name, int32_t f) {
        return std::string("Bad value for ") + name + ": " + std::to_string(f) + " Hz (it must lie between 1 and " +
               std::to_string(highest) + " Hz)";
    };
    if (m_settings.startHz < 1 || m_settings.startHz > highest)
        return badFrequency("F1", m_settings.startHz);
    if (m_settings.endHz < 1 || m_settings.endHz > highest)
        return badFrequency("F2", m_settings.endHz);
    if (isStepped(m_settings.kind)) {
        if (m_settings.steps.stepMs < 1 || m_settings.steps.stepMs > kMaxStepMs)
            return "Bad step length: " + std::to_string(m_settings.steps.stepMs) +
                   " ms (it must lie between 1 and 1300 ms)";
        if (m_settings.steps.count < 1)
            return "Bad number of steps: " + std::to_string(m_settings.steps.count) + " (it must be at least 1)";
    }
    return "";
}

}  // namespace zv
