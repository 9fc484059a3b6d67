#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private, headless Wayland compositor (weston's headless back end with its
# desktop shell) for the tests that run the window as a native Wayland
# client. It draws into memory (pixman), has one 1024 x 768 output and no
# input devices, never blanks, and reads no weston.ini. Its socket is
# DIR/runtime/wayland-zv; DIR/runtime (mode 0700) is the XDG_RUNTIME_DIR its
# clients need.
#
#   weston-server.sh start DIR   start it (stopping one left over in DIR) and
#                                wait until it answers; prints the
#                                XDG_RUNTIME_DIR and WAYLAND_DISPLAY values
#                                its clients need
#   weston-server.sh stop DIR    stop it, wait for it to exit and remove
#                                DIR/runtime
#
# Its log, DIR/log, holds every protocol message between the compositor and
# its clients (weston's "proto" log scope), which tests read to see what a
# client asked of the compositor. The debug protocol is on, so any client may
# take a screenshot (weston-screenshooter).
set -euo pipefail

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
command=$1
dir=$2
[ -n "$dir" ] || usage

readonly socket=wayland-zv

die() {
    echo "weston-server: $*" >&2
    exit 1
}

# shellcheck source=server-processes.sh
. "$(dirname "$0")/server-processes.sh"

stop_server() {
    local pid
    # SIGTERM ends weston cleanly: its shell's helper clients lose their
    # connection and exit, and it removes its socket and lock file.
    if pid=$(saved_pid "$dir" weston); then
        end_processes "compositor in $dir" "$pid"
    fi
    rm -f "$dir/pid"
    rm -rf "$dir/runtime"
}

# Clients may connect once the socket is there; weston-info, where weston
# still ships it, also sees the compositor answer.
answers() {
    command -v weston-info >/dev/null || return 0
    XDG_RUNTIME_DIR="$dir/runtime" WAYLAND_DISPLAY=$socket timeout 2 weston-info >/dev/null 2>&1
}

start_server() {
    command -v weston >/dev/null || die "weston is not installed (scripts/deps.sh installs it)"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A socket address holds at most 107 bytes.
    [ $((${#dir} + ${#socket} + 9)) -le 107 ] || die "folder path too long for a socket address: $dir"

    stop_server
    mkdir -m 700 "$dir/runtime"
    : >"$dir/log"

    # Detached from our session and from every inherited descriptor, so that
    # whoever runs this script does not wait for the compositor. No display
    # of ours reaches it or its shell's clients.
    env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET XDG_RUNTIME_DIR="$dir/runtime" \
        setsid weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 \
        --shell=desktop-shell.so --socket=$socket --idle-time=0 --no-config --debug \
        --log="$dir/log" --logger-scopes=log,proto \
        </dev/null >>"$dir/log" 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/pid"

    local deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
        if ! alive "$pid"; then
            rm -f "$dir/pid"
            echo "weston-server: the compositor exited at start; its log ($dir/log):" >&2
            grep -v '\[proto\]' "$dir/log" | tail -n 20 >&2
            rm -rf "$dir/runtime"
            exit 1
        fi
        if [ -S "$dir/runtime/$socket" ] && answers; then
            echo "XDG_RUNTIME_DIR=$dir/runtime"
            echo "WAYLAND_DISPLAY=$socket"
            return 0
        fi
        sleep 0.1
    done
    echo "weston-server: no answer within 10 s; its log ($dir/log):" >&2
    grep -v '\[proto\]' "$dir/log" | tail -n 20 >&2
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
    rm -rf "$dir/runtime"
    exit 1
}

case $command in
start) start_server ;;
stop)
    [ -d "$dir" ] || exit 0
    stop_server
    ;;
*) usage ;;
esac
