#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the sound, window and desktop tests (not the storms) while the machine
# is busy
# compiling, as a user's desktop is while a build runs beside the program:
# they must hold under that load, not only on an idle machine.
#
#   test-under-load.sh [BUILD_DIR] [ROUNDS]     (defaults: build 3)
#   test-under-load.sh --left-out               prints the regular expression
#                                               of the tests the rounds leave out
#
# The load is a parallel build (2 jobs per core) of the project's heaviest
# sources, compiled again and again with the build's own commands into a
# scratch folder, for as long as the tests run. With ZV_LOAD_ALSO_BUILD set to
# build presets (separated by spaces), the load first configures and builds
# each of them in turn, then goes on with the loop: the test command has its
# sanitizer trees built this way, as work that would otherwise wait for the
# rounds to end. A build cut off by the end of the rounds is finished by
# whoever uses it next. The tests run ROUNDS times; the first failing round
# ends the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

# The storms are stress tests of their own, run once by the normal suite.
# The PipeWire runs are left out too: beside this load the headless test
# graph now and then loses one of its periods (2048 frames) for any client,
# its own player's more often than ours, though its data threads run
# real-time; bench/gapless_under_load.py measures that instead (see
# docs/investigations/2026-12-gapless-under-load.md). The test
# command runs what is left out on a quiet machine. So are the tests of the
# other rates and sample formats: they play through the same device code as
# the 44.1 kHz ones the rounds repeat, and rounds of them would take
# the test command past its time on two cores; and the measurement of the
# loopback, whose ten seconds of sweeps play through that same code too.
# ZV_LOAD_TESTS_EXCLUDE leaves out more (a regular expression of names).
left_out='storm|OutputFaults|^PipeWire\.|^pipewire_|^PulseAudio/Own|^DeviceFormats\.|^MeasureLoopback\.'
[ -z "${ZV_LOAD_TESTS_EXCLUDE:-}" ] || left_out="$left_out|$ZV_LOAD_TESTS_EXCLUDE"
if [ "${1:-}" = --left-out ]; then
    echo "$left_out"
    exit 0
fi

build=${1:-build}
rounds=${2:-3}
[ -f "$build/build.ninja" ] || { echo "test-under-load: no Ninja build in $build" >&2; exit 2; }

jobs=$((2 * $(nproc)))
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zv-load.XXXXXX")
load_pid=
cleanup() {
    if [ -n "$load_pid" ]; then
        kill -TERM -- "-$load_pid" 2>/dev/null || kill -TERM "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

# The compile commands of the heaviest sources (the Qt windows and their
# tests), each writing its object and dependency file into the scratch folder.
heavy='(main_window|programmed_sweep_dialog|main_window_test|programmed_sweep_dialog_test|storm_test|real_output_test|synth_test|playback_test)\.cpp'
ninja -C "$build" -t commands zarvotone main_window_tests programmed_sweep_dialog_tests storm_tests real_output_tests synth_tests \
    playback_tests | grep -E -- " -c [^ ]*$heavy" | sort -u | awk -v dir="$scratch" '{
        for (i = 1; i <= NF; ++i) {
            if ($i == "-o") $(i + 1) = dir "/" NR ".o"
            if ($i == "-MF") $(i + 1) = dir "/" NR ".d"
        }
        print
    }' >"$scratch/commands"
count=$(wc -l <"$scratch/commands")
[ "$count" -gt 0 ] || { echo "test-under-load: no compile commands found in $build" >&2; exit 2; }

# In its own process group, so that the whole of it stops at the end.
setsid bash -c '
    for preset in $4; do
        configure=$(python3 -c "import json, sys
print(next(p[\"configurePreset\"] for p in json.load(open(\"CMakePresets.json\"))[\"buildPresets\"] if p[\"name\"] == sys.argv[1]))" "$preset") &&
            cmake --preset "$configure" >/dev/null 2>&1 && cmake --build --preset "$preset" -j "$3" >/dev/null 2>&1 || true
        echo "test-under-load: the $preset build ended after $SECONDS s of load"
    done
    cd "$1"
    while :; do
        tr "\n" "\0" <"$2/commands" | xargs -0 -P "$3" -I{} sh -c "{}" >/dev/null 2>&1 || true
    done' load "$(cd "$build" && pwd)" "$scratch" "$jobs" "${ZV_LOAD_ALSO_BUILD:-}" </dev/null &
load_pid=$!
echo "test-under-load: $count compiles, $jobs at a time, in a loop beside the tests"

for round in $(seq "$rounds"); do
    echo "test-under-load: round $round of $rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    ctest --test-dir "$build" -L 'sound|ui|desktop' -E "$left_out" --output-on-failure -j 1
done
echo "test-under-load: $rounds rounds passed under load"
