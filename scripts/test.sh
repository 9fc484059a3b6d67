#!/usr/bin/env bash
# Builds Zarvotone and runs every test through ctest; then a bounded fuzzing
# run of the file readers (build-fuzz/) and the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
./scripts/fuzz.sh 45
./scripts/sanitize.sh
