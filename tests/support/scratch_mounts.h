// SPDX-License-Identifier: GPL-3.0-or-later
// Small file systems made by a test: a tmpfs mounted on a folder of the
// test's, inside a mount namespace of the test program's own, so that no
// other program sees it and it goes away with the test program even if the
// test dies before unmounting it.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace zv::test {

namespace detail {

inline bool writeProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline std::string enterOnce()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        const std::string asIs = std::strerror(errno);
        // Not allowed to mount here: an unprivileged user namespace may be.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "no mount namespace (" + asIs + "), nor a user namespace (" + std::strerror(errno) + ")";
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("cannot map the user into a user namespace: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return "";
}

}  // namespace detail

// Moves the calling thread, and the processes it starts from then on, into a
// mount namespace of its own; once per process, from the thread that runs
// the tests. As root this needs CAP_SYS_ADMIN; otherwise it tries an
// unprivileged user namespace, which the kernel allows only while the
// process has one thread. "" on success, else why not.
inline std::string enterPrivateMounts()
{
    static const std::string result = detail::enterOnce();
    return result;
}

// A tmpfs mounted on an existing, empty folder for the object's life.
class ScratchMount {
public:
    // options as mount(8) takes them for tmpfs: "size=512k,nr_inodes=3".
    ScratchMount(std::string folder, std::string options) : m_folder(std::move(folder)), m_options(std::move(options))
    {
        m_error = enterPrivateMounts();
        if (m_error.empty() &&
            ::mount("zvtest", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, m_options.c_str()) != 0)
            m_error = "cannot mount a tmpfs on " + m_folder + ": " + std::strerror(errno);
    }
    ~ScratchMount()
    {
        if (m_error.empty())
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // "" when mounted, else why not.
    const std::string& error() const { return m_error; }

    // Remounts it read-only or writable again. "" on success, else why not.
    std::string setReadOnly(bool readOnly)
    {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        if (::mount(nullptr, m_folder.c_str(), nullptr, flags, m_options.c_str()) != 0)
            return "cannot remount " + m_folder + ": " + std::strerror(errno);
        return "";
    }

private:
    std::string m_folder;
    std::string m_options;
    std::string m_error;
};

}  // namespace zv::test
