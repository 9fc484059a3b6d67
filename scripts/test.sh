#!/usr/bin/env bash
# Builds Zarvotone, builds its Debian package and installs it in a fresh
# Debian 12 system made for the purpose (scripts/package-test.sh), and runs
# every test through ctest, the package's among them; then a bounded fuzzing
# run of the file readers (build-fuzz/) and the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
./scripts/package-test.sh build
ZV_REQUIRE_PACKAGE_CHECK=1 ctest --test-dir build --output-on-failure -j "$(nproc)"
./scripts/fuzz.sh 45
./scripts/sanitize.sh
