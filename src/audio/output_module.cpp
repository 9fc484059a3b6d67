// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/output_module.h"

#include "audio/device_result.h"
#include "base/program_folder.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::audio {

namespace {

constexpr const char* kReinstall = "reinstall Zarvotone or rebuild it.";

bool readAt(int fd, void* to, size_t size, uint64_t offset)
{
    auto* bytes = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Whether `count` entries of `entrySize` bytes from `offset` lie within a
// file of `fileSize` bytes, without overflow.
bool within(uint64_t offset, uint64_t count, uint64_t entrySize, uint64_t fileSize)
{
    if (offset > fileSize)
        return false;
    return entrySize == 0 || count <= (fileSize - offset) / entrySize;
}

// What is wrong with the open module file, or "" when the loader may map it:
// a file cut short would have its segments mapped past its end, and the
// first touch of those pages ends the program with SIGBUS.
std::string moduleDamage(int fd, uint64_t size)
{
    Elf64_Ehdr header{};
    if (size < sizeof header)
        return "only " + std::to_string(size) + " bytes";
    if (!readAt(fd, &header, sizeof header, 0))
        return std::string("unreadable: ") + std::strerror(errno ? errno : EIO);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_DYN)
        return "not a shared object of this system";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        !within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size))
        return "its program headers are missing or cut off";
    const std::string cut = std::to_string(size) + " bytes, cut short";
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!readAt(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment))
            return std::string("unreadable: ") + std::strerror(errno ? errno : EIO);
        if (!within(segment.p_offset, segment.p_filesz, 1, size))
            return cut;
    }
    // The section headers come last in the file: nothing the loader maps,
    // but any cut at all removes them.
    if (header.e_shoff != 0 && !within(header.e_shoff, header.e_shnum, header.e_shentsize, size))
        return cut;
    return {};
}

// Opens the module file at `path` and loads it; nullptr with `reason` set
// when it cannot be. The module stays loaded for the rest of the run.
void* loadModule(const std::string& path, std::string& reason)
{
    // Only a regular file, whole: a FIFO would hold the load (and the
    // window) for ever, and a file cut short would end the program at its
    // first touch. The checked descriptor is what is loaded, through its
    // name under /proc, so no other file can take the module's place in
    // between; it stays open with the module, so that name keeps naming it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = "the sound output module cannot be loaded (" + path + ": " + std::strerror(errno) + "); " + kReinstall;
        return nullptr;
    }
    struct stat status {};
    std::string damage;
    if (::fstat(fd, &status) != 0)
        damage = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        damage = "not a regular file";
    else
        damage = moduleDamage(fd, static_cast<uint64_t>(status.st_size));
    if (!damage.empty()) {
        ::close(fd);
        reason = "the sound output module " + path + " is damaged (" + damage + "); " + kReinstall;
        return nullptr;
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    const bool viaDescriptor = ::access(byDescriptor.c_str(), R_OK) == 0;
    // Lazy for the sound library and what it loads, as for any program
    // linked with it: binding their every symbol now costs more than the
    // rest of a short playback. The module binds its own at once (-z now).
    // See docs/investigations/2026-12-playback-start-up-cost.md.
    void* module = ::dlopen(viaDescriptor ? byDescriptor.c_str() : path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        std::string text = error ? error : path;
        if (const size_t at = text.find(byDescriptor); viaDescriptor && at != std::string::npos)
            text.replace(at, byDescriptor.size(), path);
        ::close(fd);
        reason = "the sound output module cannot be loaded (" + text + "); " + kReinstall;
        return nullptr;
    }
    if (!viaDescriptor)
        ::close(fd);
    return module;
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
    std::optional<TakeBack> takeBackFrom(std::chrono::milliseconds lead) override
    {
        return m_inner ? m_inner->takeBackFrom(lead) : std::nullopt;
    }
    std::string openFailureReason() const override { return m_inner ? m_inner->openFailureReason() : m_reason; }
    uint64_t playbackUnderflows() const override { return m_inner ? m_inner->playbackUnderflows() : 0; }
    std::optional<ClockPoint> speakerClock() const override { return m_inner ? m_inner->speakerClock() : std::nullopt; }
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
    // Asked before a start's open: the module is loaded for it, as a start
    // loads it anyway.
    std::optional<StreamFormat> outputFormat() override
    {
        if (!m_inner && !load())
            return std::nullopt;
        return m_inner->outputFormat();
    }
    OutputList listOutputs() override
    {
        if (!m_inner && !load())
            return {{}, m_reason};
        return m_inner->listOutputs();
    }

private:
    bool load()
    {
        void* module = loadModule(m_path, m_reason);
        if (!module)
            return false;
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

// The input device of the same module, loaded at its first use.
class ModuleInput final : public InputDevice {
public:
    ModuleInput(InputQueue& queue, std::string path) : m_queue(queue), m_path(std::move(path)) {}

    InputList listInputs() override
    {
        if (!m_inner && !load())
            return {{}, m_reason};
        return m_inner->listInputs();
    }
    uint32_t open(const std::string& name, int32_t rate, InputChannels channels) override
    {
        if (!m_inner && !load())
            return kNotEnabled;
        return m_inner->open(name, rate, channels);
    }
    uint32_t close() override { return m_inner ? m_inner->close() : kInvalidHandle; }
    bool isOpen() const override { return m_inner && m_inner->isOpen(); }
    std::string openFailureReason() const override { return m_inner ? m_inner->openFailureReason() : m_reason; }
    uint32_t channels() const override { return m_inner ? m_inner->channels() : 1; }
    int32_t rate() const override { return m_inner ? m_inner->rate() : kFramesPerSecond; }
    uint64_t recordingId() const override { return m_inner ? m_inner->recordingId() : 0; }
    std::optional<ClockPoint> clockPoint() const override { return m_inner ? m_inner->clockPoint() : std::nullopt; }

private:
    bool load()
    {
        void* module = loadModule(m_path, m_reason);
        if (!module)
            return false;
        auto make = reinterpret_cast<MakeInputDevice>(::dlsym(module, kInputModuleEntry));
        if (!make) {
            m_reason = "the sound output module " + m_path + " is not ours.";
            return false;
        }
        m_inner.reset(make(&m_queue));
        if (!m_inner) {
            m_reason = "the sound input could not start.";
            return false;
        }
        return true;
    }

    InputQueue& m_queue;
    const std::string m_path;
    std::unique_ptr<InputDevice> m_inner;
    std::string m_reason;
};

}  // namespace

std::unique_ptr<InputDevice> makeSoundServerInput(InputQueue& queue, std::string modulePath)
{
    if (modulePath.empty())
        modulePath = programFolder() + kOutputModuleName;
    return std::make_unique<ModuleInput>(queue, std::move(modulePath));
}

std::unique_ptr<OutputDevice> makeSoundServerDevice(EventQueue& queue, std::string modulePath)
{
    if (modulePath.empty())
        modulePath = programFolder() + kOutputModuleName;
    return std::make_unique<ModuleDevice>(queue, std::move(modulePath));
}

}  // namespace zv::audio
