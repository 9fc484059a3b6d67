#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Zarvotone and starts its window. Sound goes to the desktop's sound
# server (PulseAudio, or PipeWire through its PulseAudio service).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
exec "$here/build/bin/zarvotone" "$@"
