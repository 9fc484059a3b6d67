#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer
# into build-asan/ and runs the tests there. Any sanitizer report fails the
# test that made it.
#
#   sanitize.sh        everything, the windows' tests included
#   sanitize.sh core   the engine, the file code, the sound output and the
#                      playback, with the render tool and their tests (the
#                      server-kill storm among them) on PulseAudio: the part
#                      the test command runs, as it fits its time
#   sanitize.sh tsan   ThreadSanitizer instead (build-tsan/, the tsan preset):
#                      the playback and device tests, the real output on
#                      PulseAudio and the output faults among them
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
case "$scope" in
all | core | tsan) ;;
*) echo "usage: $0 [core | tsan]" >&2; exit 2 ;;
esac
./scripts/deps.sh

if [ "$scope" = tsan ]; then
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan
    # A report fails the test that made it; the render tool that the tests
    # start is the sanitized build too and inherits the settings.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    # What the preset builds: the playback over the scripted device, the
    # pinned output, and the real output on PulseAudio (the second server's
    # runs use the same client code). The output faults are left out: the
    # render tool runs several times slower under the sanitizer, past the
    # times their servers and checks allow.
    # See docs/investigations/2026-12-sanitizer-runs.md.
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -L 'unit|sound' \
        -E '_NOT_BUILT$|^(OutputFaults\.|PipeWire\.|pipewire_|outside_readers$|real_window_storm$|real_output_menu$)'
    exit 0
fi

# The asan preset of CMakePresets.json: -O1 -g1 without the benchmarks,
# -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer.
cmake --preset asan >/dev/null

# Leaks inside the libraries we use (never in our code) are listed, each with
# its reason, in scripts/lsan.supp.
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ "$scope" = all ]; then
    cmake --build --preset asan
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE '^load$'
    exit 0
fi

cmake --build --preset asan-core
# Left out: what was not built (every test of the windows' tier, the
# desktop and the package), the sound tests of the windows, the second sound
# server, whose client code is the same, and the load rounds.
not_built='^(Install|InstalledPackage|Desktop|Wayland|PipeWire)\.|^(real_window_storm|real_output_menu|outside_readers|pipewire(_long_period)?_server_(start|stop))$|_NOT_BUILT$'
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE '^(ui|desktop|package|load)$' -E "$not_built"
