#!/usr/bin/env bash
# Configures and builds into build/ (Release: the release preset of
# CMakePresets.json), after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
