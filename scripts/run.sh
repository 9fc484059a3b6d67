#!/usr/bin/env bash
# Builds Zarvotone and starts it. Until the window exists this is the render
# tool: with no arguments it saves the start-up signal to zarvotone.wav;
# otherwise the arguments go to zarvotone-render (see --help).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
if [ $# -eq 0 ]; then
  "$here/build/bin/zarvotone-render" zarvotone.wav
  echo "Saved zarvotone.wav (fast smooth sweep, 300 Hz to 3 kHz, -12 dB)."
else
  exec "$here/build/bin/zarvotone-render" "$@"
fi
