#!/usr/bin/env bash
# Builds Zarvotone, runs the fast tests (ctest label unit), builds its Debian
# package and installs it in a fresh Debian 12 system made for the purpose
# (scripts/package-test.sh), and runs the other tests through ctest, the
# package's among them, and the sound and window
# tests again beside a parallel build; then a bounded fuzzing
# run of the file readers (build-fuzz/) and the UI-free core tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
./scripts/check-test-labels.sh build
# The fast tier first, so that a quick answer stays quick; then the package
# in a fresh system, and the other tiers (ui, sound, desktop, package) in one
# run, so that the sound and desktop tests share one start of their server.
ctest --preset unit -j "$(nproc)"
./scripts/package-test.sh build
ZV_REQUIRE_PACKAGE_CHECK=1 ctest --preset all -LE '^unit$' -j "$(nproc)"
# The sound, window and desktop tests again, three times, beside a parallel
# build.
./scripts/test-under-load.sh build 3
./scripts/fuzz.sh 45
./scripts/sanitize.sh core
