#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds into build/ (Release: the release preset of
# CMakePresets.json), after installing what the build lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
