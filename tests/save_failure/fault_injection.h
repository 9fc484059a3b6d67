// SPDX-License-Identifier: GPL-3.0-or-later
// Failing chosen system calls of the file layer, from inside a test program.
//
// The program that links fault_injection.cpp defines open, openat, pwrite,
// fsync, close, rename and renameat itself. The dynamic linker binds every call of the
// program's own code to these definitions; each passes its call on to the
// next definition (the C library's, or a sanitizer's wrapper of it) found with
// dlsym(RTLD_NEXT), unless a fault is armed for it. Only files under the
// armed folder are touched: the test framework's own files never are. A file
// is under the folder when named by a path in it or by a name relative to a
// descriptor of the folder itself (openat, renameat), so the folder may be
// renamed while it is used. Opening a folder is never counted.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

namespace zv::test {

// Sync is the flush of a file, FolderSync that of the folder's own entries.
enum class Call { Open, Write, Sync, Close, Rename, FolderSync };
inline constexpr int kCallKinds = 6;

struct FaultPlan {
    Call call = Call::Write;
    // The n-th call of that kind under the folder fails (1-based), and the
    // times - 1 calls after it; the others go through. nth 0: none fails,
    // the calls are only counted.
    int nth = 1;
    // The errno they fail with. 0 for a write: it writes only half of the
    // bytes it was given and says so, as a write may near the end of a disk.
    int error = EIO;
    int times = 1;
    // Run as the first planned call is reached, before it is made or failed;
    // outside the layer's lock, so it may rename the folder, say.
    std::function<void()> before = {};
    // False: the planned calls only run `before`, then go through.
    bool fails = true;
};

// Arms a fault for files under `folder` for the object's life. One at a time.
class InjectedFault {
public:
    InjectedFault(const std::string& folder, const FaultPlan& plan);
    ~InjectedFault();
    InjectedFault(const InjectedFault&) = delete;
    InjectedFault& operator=(const InjectedFault&) = delete;

    // Calls of a kind made under the folder so far, the failed one included.
    int calls(Call call) const;
    // Whether the planned call was reached.
    bool fired() const;
};

}  // namespace zv::test
