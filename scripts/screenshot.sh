#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Refreshes docs/zarvotone-window.png, the README's picture of the main window
# at start-up: runs build/bin/zarvotone on a private virtual X display (Xvfb,
# no window manager, 96 dpi) and saves what its window shows, menu bar
# included, through build/bin/window_shot; the window has the keyboard, as
# on a desktop. No sound server is needed.
#
# Builds nothing: build first (scripts/build.sh). A build folder other than
# build/ can be given as the only argument.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

die() {
    echo "screenshot: $*" >&2
    exit 1
}

for program in zarvotone window_shot; do
    [ -x "$build/bin/$program" ] || die "$build/bin/$program is missing; build first (scripts/build.sh)"
done
command -v Xvfb >/dev/null || die "Xvfb is not installed (scripts/deps.sh installs xvfb)"

# The window's title names the version the program reports.
version=$("$build/bin/zarvotone" --version) || die "$build/bin/zarvotone --version failed"
version=${version%%$'\n'*}
version=${version#zarvotone }

mkdir -p "$root/docs"
"$build/bin/window_shot" "Zarvotone - V$version" "$root/docs/zarvotone-window.png" "$build/bin/zarvotone"
