#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private, headless PulseAudio server for the tests that listen to what we
# play, reachable only through the socket DIR/native. Its null sinks, each
# with a monitor ("zv.monitor" and so on) that can be recorded:
#   zv          44100 Hz stereo, the default sink
#   zv_second   44100 Hz stereo, a second output to switch to
#   zv_48k      48000 Hz stereo, an output at another rate (16-bit)
#   zv_96k_s24  96000 Hz stereo, 24-bit
#   zv_48k_f32  48000 Hz stereo, 32-bit float
#   zv_48k_s32  48000 Hz stereo, 32-bit integer
#
#   pulse-server.sh start DIR   start it (stopping one left over in DIR) and
#                               wait until it answers; prints the PULSE_SERVER
#                               value its clients need
#   pulse-server.sh stop DIR    stop it and wait for it to exit
#
# Everything the server writes (state, cookie, log, pid) stays in DIR. Works
# as root (the server then runs in user mode, with a warning in its log) and
# as a normal user beside a desktop's own sound server.
#
# Shared memory is off (memfd errors and a crash were seen with it), and the
# sink does no rewinds: with rewinds its monitor loses the first few
# milliseconds of each stream.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
command=$1
dir=$2
[ -n "$dir" ] || usage

die() {
    echo "pulse-server: $*" >&2
    exit 1
}

# shellcheck source=server-processes.sh
. "$(dirname "$0")/server-processes.sh"

stop_server() {
    local pid
    if pid=$(saved_pid "$dir" pulseaudio); then
        end_processes "server in $dir" "$pid"
    fi
    rm -f "$dir/pid" "$dir/native"
}

answers() {
    PULSE_SERVER="unix:$dir/native" timeout 2 pactl info >/dev/null 2>&1
}

start_server() {
    command -v pulseaudio >/dev/null || die "pulseaudio is not installed (scripts/deps.sh installs it)"
    command -v pactl >/dev/null || die "pactl is not installed (scripts/deps.sh installs pulseaudio-utils)"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # Socket addresses hold at most 107 bytes, and the server's module
    # arguments are separated by blanks.
    [ ${#dir} -le 100 ] || die "folder path too long for a socket address: $dir"
    [[ $dir != *[[:space:]\'\"]* ]] || die "folder path with blanks or quotes: $dir"

    stop_server
    mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
    chmod 700 "$dir/home" "$dir/runtime" "$dir/state"
    : >"$dir/log"
    # An idle sink otherwise switches between 44100 and 48000 Hz for a
    # stream at the other rate, and stays there after it: zv and zv_second
    # keep 44100 Hz.
    mkdir -p "$dir/home/.config/pulse"
    echo "alternate-sample-rate = 44100" >"$dir/home/.config/pulse/daemon.conf"

    # Detached from our session and from every inherited descriptor, so that
    # whoever runs this script (ctest included) does not wait for the server.
    env -u PULSE_SERVER -u PULSE_SINK -u PULSE_SOURCE \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
        --realtime=no --high-priority=no --log-target="file:$dir/log" \
        -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
        -L "module-null-sink sink_name=zv rate=44100 channels=2 norewinds=1" \
        -L "module-null-sink sink_name=zv_second rate=44100 channels=2 norewinds=1" \
        -L "module-null-sink sink_name=zv_48k rate=48000 channels=2 format=s16le norewinds=1" \
        -L "module-null-sink sink_name=zv_96k_s24 rate=96000 channels=2 format=s24le norewinds=1" \
        -L "module-null-sink sink_name=zv_48k_f32 rate=48000 channels=2 format=float32le norewinds=1" \
        -L "module-null-sink sink_name=zv_48k_s32 rate=48000 channels=2 format=s32le norewinds=1" \
        </dev/null >>"$dir/log" 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/pid"

    local deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
        if ! alive "$pid"; then
            rm -f "$dir/pid"
            echo "pulse-server: the server exited at start; its log ($dir/log):" >&2
            tail -n 20 "$dir/log" >&2
            exit 1
        fi
        if [ -S "$dir/native" ] && answers; then
            # Without a saved choice the server picks any of its equal sinks
            # as the default; the tests play to "zv" when they name none.
            if PULSE_SERVER="unix:$dir/native" timeout 2 pactl set-default-sink zv &&
                PULSE_SERVER="unix:$dir/native" timeout 2 pactl info | grep -x 'Default Sink: zv' >/dev/null; then
                echo "PULSE_SERVER=unix:$dir/native"
                return 0
            fi
            echo "pulse-server: could not make zv the default sink" >&2
            break
        fi
        sleep 0.1
    done
    [ $SECONDS -lt $deadline ] || echo "pulse-server: no answer within 10 s" >&2
    echo "pulse-server: its log ($dir/log):" >&2
    tail -n 20 "$dir/log" >&2
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/pid" "$dir/native"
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
