#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Zarvotone and runs every check, the quick ones first:
#  - the fast tests (ctest label unit), then the layout of our sources
#    (clang-format) and their licence lines;
#  - its Debian package, installed in a fresh Debian 12 system made for the
#    purpose (scripts/package-test.sh), beside the check of the names in our
#    sources (clang-tidy), then the package tier and what the load rounds
#    leave out of the ui, sound and desktop tiers (the storms, the second
#    sound server);
#  - the rest of the sound, window and desktop tests three times beside a
#    parallel build (ctest label load), the builds of the sanitizer trees
#    being part of that load, and then the playback and device tests under
#    ThreadSanitizer;
#  - a bounded fuzzing run of the file readers (build-fuzz/) and the UI-free
#    core tests under AddressSanitizer and UndefinedBehaviorSanitizer
#    (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each part says when it ends, so a slow part shows in the log.
done_at() { echo "test.sh: $1 done at $SECONDS s"; }
./scripts/deps.sh
done_at "packages"
./scripts/build.sh
done_at build
./scripts/check-test-labels.sh build
# The fast tier first, so that a quick answer stays quick.
ctest --preset unit -j "$(nproc)"
cmake --build build --target format-check
./scripts/licence-check.sh
done_at "fast tests and source checks"
# Then the package in a fresh system, and meanwhile the names in our sources:
# the one waits mostly on the disk and the archive, the other on the
# processor.
naming_log=$(mktemp "${TMPDIR:-/tmp}/zv-naming-log.XXXXXX")
trap 'rm -f "$naming_log"' EXIT
./scripts/naming-check.sh build >"$naming_log" 2>&1 &
naming_pid=$!
./scripts/package-test.sh build
done_at "package test"
naming_status=0
wait "$naming_pid" || naming_status=$?
cat "$naming_log"
[ "$naming_status" -eq 0 ] || exit "$naming_status"
done_at "naming check"
# The package tier, and of the ui, sound and desktop tiers what the load
# rounds leave out (the storms and the second sound server): the rounds run
# the rest three times, so it does not run a fourth time here.
left_out=$(./scripts/test-under-load.sh --left-out)
ZV_REQUIRE_PACKAGE_CHECK=1 ctest --test-dir build -L package --output-on-failure -j "$(nproc)"
ctest --test-dir build -L 'sound|ui|desktop' -R "$left_out" --output-on-failure -j "$(nproc)"
done_at "package tier, storms and second sound server"
ZV_LOAD_ALSO_BUILD="tsan asan-core" ctest --preset load
done_at "load rounds"
./scripts/sanitize.sh tsan
done_at "ThreadSanitizer tests"
./scripts/fuzz.sh 45
done_at fuzzing
./scripts/sanitize.sh core
done_at "AddressSanitizer tests"
