// SPDX-License-Identifier: GPL-3.0-or-later
// Failing chosen system calls of the file layer, from inside a test program.
//
// The program that links fault_injection.cpp defines open, pwrite, fsync,
// close and rename itself. The dynamic linker binds every call of the
// program's own code to these definitions; each passes its call on to the
// next definition (the C library's, or a sanitizer's wrapper of it) found with
// dlsym(RTLD_NEXT), unless a fault is armed for it. Only files under the
// armed folder are touched: the test framework's own files never are.
#pragma once

#include <cerrno>
#include <string>

namespace zv::test {

enum class Call { Open, Write, Sync, Close, Rename };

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
