#include "output_module.h"

#include "mm_error.h"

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

    uint32_t Open(const WaveFormat& format) override
    {
        if (!m_inner && !load())
            return kNotEnabled;
        m_inner->PlanBuffering(m_planned);
        return m_inner->Open(format);
    }
    uint32_t Prepare(WaveHeader* h) override { return m_inner ? m_inner->Prepare(h) : kInvalidHandle; }
    uint32_t Write(WaveHeader* h) override { return m_inner ? m_inner->Write(h) : kInvalidHandle; }
    uint32_t Reset() override { return m_inner ? m_inner->Reset() : kInvalidHandle; }
    uint32_t Close() override { return m_inner ? m_inner->Close() : kInvalidHandle; }
    uint32_t Unprepare(WaveHeader* h) override { return m_inner ? m_inner->Unprepare(h) : kNoError; }
    uint32_t Drain() override { return m_inner ? m_inner->Drain() : kInvalidHandle; }
    uint64_t Playback() const override { return m_inner ? m_inner->Playback() : 0; }
    void PlanBuffering(Buffering buffering) override { m_planned = buffering; }
    std::string OpenFailureReason() const override { return m_inner ? m_inner->OpenFailureReason() : m_reason; }
    uint64_t PlaybackUnderflows() const override { return m_inner ? m_inner->PlaybackUnderflows() : 0; }

private:
    bool load()
    {
        void* module = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
        return true;
    }

    EventQueue& m_queue;
    const std::string m_path;
    std::unique_ptr<OutputDevice> m_inner;
    Buffering m_planned = Buffering::Deep;
    std::string m_reason;
};

} // namespace

std::unique_ptr<OutputDevice> MakeSoundServerDevice(EventQueue& queue, std::string modulePath)
{
    if (modulePath.empty())
        modulePath = besideProgram(kOutputModuleName);
    return std::make_unique<ModuleDevice>(queue, std::move(modulePath));
}

} // namespace zv::audio
