#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Zarvotone and runs every check, the quick ones first:
#  - the fast tests (ctest label unit), then the layout of our sources
#    (clang-format) and their licence lines;
#  - its Debian package, installed in a fresh Debian 12 system made for the
#    purpose (scripts/package-test.sh), and the package tier; then what the
#    load rounds leave out of the ui, sound and desktop tiers: the storms,
#    with the check of the names in our sources (clang-tidy) beside them and
#    the package test, then the server faults and the second sound server on
#    a quiet machine;
#  - the rest of the sound, window and desktop tests twice beside a
#    parallel build (ctest label load), the builds of the sanitizer trees
#    being part of that load, and then the playback and device tests under
#    ThreadSanitizer;
#  - a bounded fuzzing run of the file readers (build-fuzz/) and the UI-free
#    core tests under AddressSanitizer and UndefinedBehaviorSanitizer
#    (build-asan/).
# Why the parts run in this order: docs/investigations/2026-12-test-command-time.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each part says when it ends, so a slow part shows in the log.
done_at() { echo "test.sh: $1 done at $SECONDS s"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# What the build needs first; the packages of the tests install beside the
# build, which keeps the processor busy while apt mostly waits on the
# network and the disk.
./scripts/deps.sh build
done_at "packages for the build"
./scripts/deps.sh >"$work/deps.log" 2>&1 &
deps_pid=$!
build_status=0
./scripts/build.sh || build_status=$?
deps_status=0
wait "$deps_pid" || deps_status=$?
cat "$work/deps.log"
[ "$deps_status" -eq 0 ] || exit "$deps_status"
[ "$build_status" -eq 0 ] || exit "$build_status"
# Configured again, so that the build finds the tools installed beside it
# (clang-format for the layout check).
cmake --preset release >/dev/null
done_at "build, and the packages of the tests"
./scripts/check-test-labels.sh build
# The fast tier first, so that a quick answer stays quick.
ctest --preset unit -j "$(nproc)"
cmake --build build --target format-check
./scripts/licence-check.sh
done_at "fast tests and source checks"
# Then the package in a fresh system, and the storms; meanwhile the names in
# our sources are checked at the lowest priority. The package test waits
# mostly on the disk and the archive and the storms on their sound servers,
# which leaves the processor to the names; the storms hold under load, and
# their processes go first. The package tier follows its test.
naming_log=$work/naming.log
nice -n 19 ./scripts/naming-check.sh build >"$naming_log" 2>&1 &
naming_pid=$!
./scripts/package-test.sh build
ZV_REQUIRE_PACKAGE_CHECK=1 ctest --test-dir build -L package --output-on-failure -j "$(nproc)"
done_at "package test and tier"
# Of the ui, sound and desktop tiers, what the load rounds leave out: the
# rounds run the rest twice, so it does not run a third time here.
# First the storms, beside the names; then, on a quiet machine, the server
# faults (which time their failures) and the second sound server (whose
# headless graph misses periods on a busy machine; see
# docs/investigations/2026-12-gapless-under-load.md).
left_out=$(./scripts/test-under-load.sh --left-out)
storms='storm|^OutputFaults\.ServerKilledDuringPlayback'
ctest --test-dir build -L 'sound|ui|desktop' -R "$storms" --output-on-failure -j "$(nproc)"
done_at "storms"
naming_status=0
wait "$naming_pid" || naming_status=$?
cat "$naming_log"
[ "$naming_status" -eq 0 ] || exit "$naming_status"
done_at "naming check"
ctest --test-dir build -L 'sound|ui|desktop' -R "$left_out" -E "$storms" --output-on-failure -j "$(nproc)"
done_at "server faults and second sound server"
ZV_LOAD_ALSO_BUILD="tsan asan-core" ctest --preset load
done_at "load rounds"
./scripts/sanitize.sh tsan
done_at "ThreadSanitizer tests"
./scripts/fuzz.sh 30
done_at fuzzing
./scripts/sanitize.sh core
done_at "AddressSanitizer tests"
