// SPDX-License-Identifier: GPL-3.0-or-later
// Under ThreadSanitizer: has the sanitizer read this program's debugging
// information at start-up rather than in the middle of a playback.
//
// libpulse is not instrumented, and its own thread raises reports that
// scripts/tsan.supp suppresses. Before the sanitizer can match a report
// against its suppressions it symbolizes the report's stacks, and the
// first time a stack reaches into this program that means reading its
// debugging information, which takes long enough, on the library's thread
// with the library's loop lock held, for a playback's second block to reach
// the server after its first has played. Symbolizing one address of the
// program once, before any test, moves that cost out of the tests' timing.
// See docs/investigations/2026-12-fade-on-a-busy-machine.md.
#if defined(__SANITIZE_THREAD__)

#include <sanitizer/common_interface_defs.h>

namespace {

void symbolizeOnce()
{
    char text[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&symbolizeOnce), "%p %F %L", text, sizeof text);
}

const bool symbolized = (symbolizeOnce(), true);

}  // namespace

#endif
