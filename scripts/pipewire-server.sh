#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private, headless PipeWire for the tests that listen to what we play,
# served to PulseAudio clients by pipewire-pulse through the socket
# DIR/native only. The same null sinks as pulse-server.sh, each with a
# monitor ("zv.monitor" and so on) that can be recorded:
#   zv          44100 Hz stereo, the default sink
#   zv_second   44100 Hz stereo, a second output to switch to
#   zv_48k      48000 Hz stereo, an output at another rate
#
#   pipewire-server.sh start DIR [FRAMES] [--default-rate | --rate HZ]
#                      [--dut NAME:CHAIN]...
#                                  start it (stopping one left over in DIR)
#                                  and wait until it answers; prints the
#                                  PULSE_SERVER value its clients need.
#                                  FRAMES: the graph's period (2048)
#   pipewire-server.sh dut DIR NAME CHAIN
#                                  add a device under test to the server
#                                  running in DIR, as --dut does
#   pipewire-server.sh undut DIR NAME
#                                  remove it again
#   pipewire-server.sh stop DIR    stop it (and its devices under test) and
#                                  wait for it to exit
#
# With --default-rate the graph runs at PipeWire's own (and Debian's
# desktop's) 48000 Hz, with no rate of ours set, and two sinks at that rate:
#   zv          the default sink
#   zv_second   a second output
# PipeWire reports both as 32-bit float, the format its graph mixes in. A
# 44.1 kHz stream there is resampled, as on a desktop. With --rate HZ the
# graph runs at HZ only (8000 to 192000), with the same two sinks at HZ.
#
# A device under test NAME is a filter of known response between an output
# and an input, for the measuring tests: the sink NAME (an Audio/Sink of its
# own) filters what is played to it through CHAIN, a chain of PipeWire's
# builtin biquads and delays (see write_dut_config; e.g.
# "bq_lowshelf:100:0.7:-3,bq_peaking:1000:1:6,delay:0.0125"), and plays it
# into the null sink NAME_out, 32-bit float at the graph's rate, whose
# monitor NAME_out.monitor records it. Each runs as a second pipewire
# process (`pipewire -c DIR/dut-NAME.conf`, its log DIR/dut-NAME.log) with
# PipeWire's filter-chain module, joined to the server's graph. With the
# element "reference" the right channel bypasses the chain, so that a
# delay or phase is measured against it rather than against the streams'
# own latency. tests/support/biquad_model.h gives a chain's response.
#
# Four processes make the server: a session bus of its own, pipewire,
# the wireplumber session manager (which links streams to sinks) and
# pipewire-pulse. Their runtime folder, configuration, state, logs and pids
# all stay in DIR. Works as root and as a normal user (without real-time
# priority unless allowed it); wireplumber looks for no sound cards, cameras
# or Bluetooth.
#
# The graph runs at 44100 Hz only, so that a 44.1 kHz stream reaches the
# sinks sample for sample (at PipeWire's usual 48 kHz it would be
# resampled). So does zv_48k, which only announces 48000 Hz: unlike
# PulseAudio's, it passes a 44.1 kHz stream on untouched, and recording its
# monitor at 48000 Hz resamples.
#
# A process of the graph that misses a cycle loses that cycle's sound, where
# PulseAudio's null sink just catches up; so the graph's threads run with
# real-time priority, as on a desktop, and the cycles are long (see
# write_config). PipeWire's own module-rt raises the data thread of pipewire
# and of pipewire-pulse (the one that runs the graph) to FIFO 88 when the
# process may (root, or an RLIMIT_RTPRIO); a desktop's rtkit does it there.
# Where allowed, chrt also runs their main threads at FIFO 20. The start
# warns when a daemon got no real-time thread. A stream still goes on for
# up to a cycle or so after a flush.
set -euo pipefail

usage() {
    echo "usage: $0 start DIR [FRAMES] [--default-rate | --rate HZ] [--dut NAME:CHAIN]... |" \
        "dut DIR NAME CHAIN | undut DIR NAME | stop DIR" >&2
    exit 2
}
[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
period=2048
default_rate=false
rate=
duts=()
case $command in
start)
    while [ $# -gt 0 ]; do
        case $1 in
        --default-rate) default_rate=true ;;
        --rate)
            [ $# -ge 2 ] || usage
            rate=$2
            shift
            ;;
        --dut)
            [ $# -ge 2 ] || usage
            duts+=("$2")
            shift
            ;;
        *) period=$1 ;;
        esac
        shift
    done
    ;;
dut)
    [ $# -eq 2 ] || usage
    duts=("$1:$2")
    ;;
undut)
    [ $# -eq 1 ] || usage
    duts=("$1")
    ;;
*) [ $# -eq 0 ] || usage ;;
esac
[ -n "$dir" ] || usage
if ! [[ $period =~ ^[1-9][0-9]{0,4}$ ]] || [ "$period" -gt 8192 ]; then
    usage
fi
if [ -n "$rate" ]; then
    $default_rate && usage
    [[ $rate =~ ^[1-9][0-9]{3,5}$ ]] && [ "$rate" -ge 8000 ] && [ "$rate" -le 192000 ] || usage
fi

die() {
    echo "pipewire-server: $*" >&2
    exit 1
}

# In the order they start.
daemons=(dbus-daemon pipewire wireplumber pipewire-pulse)

# shellcheck source=server-processes.sh
. "$(dirname "$0")/server-processes.sh"

# The pids of the daemons of the server in DIR that still run: those whose
# runtime folder is DIR's, which also finds one started by a `start` that was
# killed before it saved its pid, and never a process that took over the pid
# of one that exited.
server_pids() {
    local proc pid name env
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        { read -r name <"$proc/comm"; } 2>/dev/null || continue
        [[ " ${daemons[*]} " == *" $name "* ]] || continue
        # Unreadable when not ours, or when it has just exited.
        env=$( { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null) || continue
        grep -qxF "XDG_RUNTIME_DIR=$dir/run" <<<"$env" && alive "$pid" && echo "$pid"
    done
}

stop_server() {
    local pids=()
    mapfile -t pids < <(server_pids | sort -u)
    end_processes "server in $dir" "${pids[@]}"
    rm -f "$dir"/*.pid "$dir"/dut-*.module "$dir"/dut-*.conf "$dir/native"
    rm -rf "$dir/run"
}

pactl_here() {
    PULSE_SERVER="unix:$dir/native" timeout 5 pactl "$@"
}

answers() {
    PULSE_SERVER="unix:$dir/native" timeout 2 pactl info >/dev/null 2>&1
}

# Shows the end of every log and stops what started.
fail() {
    local name
    echo "pipewire-server: $*" >&2
    for name in "${daemons[@]}"; do
        [ -s "$dir/$name.log" ] || continue
        echo "--- $dir/$name.log:" >&2
        tail -n 10 "$dir/$name.log" >&2
    done
    stop_server
    exit 1
}

# Starts daemon $1 (the command line follows) detached from our session and
# from every inherited descriptor, so that whoever runs this script (ctest
# included) does not wait for it.
launch() {
    local name=$1
    shift
    env -u PULSE_SERVER -u PULSE_SINK -u PULSE_SOURCE -u PIPEWIRE_REMOTE -u PIPEWIRE_CORE \
        -u PIPEWIRE_RUNTIME_DIR -u PIPEWIRE_CONFIG_DIR -u DISPLAY -u WAYLAND_DISPLAY \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
        XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/home/.local/share" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" \
        setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
}

# Starts daemon $1 with real-time priority when allowed, plainly otherwise.
launch_rt() {
    local name=$1
    shift
    if chrt -f 20 true 2>/dev/null; then
        launch "$name" chrt -f 20 "$@"
    else
        echo "pipewire-server: no real-time priority here; $name starts without it" >>"$dir/$name.log"
        launch "$name" "$@"
    fi
}

# Whether a thread of process $1 runs with a real-time policy (FIFO or
# round robin): the 41st field of its stat, counted after the command name,
# which may hold blanks.
has_rt_thread() {
    local stat policy
    for stat in /proc/"$1"/task/*/stat; do
        policy=$( { sed 's/.*) //' "$stat" | awk '{print $39}'; } 2>/dev/null) || continue
        [ "$policy" = 1 ] || [ "$policy" = 2 ] && return 0
    done
    return 1
}

# Waits up to $2 s for daemon $1 to pass the check that follows.
await() {
    local name=$1 seconds=$2 pid
    shift 2
    pid=$(cat "$dir/$name.pid")
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        alive "$pid" || fail "$name exited at start"
        [ $SECONDS -lt $deadline ] || fail "$name not ready within $seconds s"
        sleep 0.05
    done
}

write_config() {
    local config=$dir/home/.config
    mkdir -p "$config/pipewire/pipewire.conf.d" "$config/pipewire/pipewire-pulse.conf.d" \
        "$config/wireplumber/main.lua.d" "$config/wireplumber/bluetooth.lua.d"

    local rates="default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]"
    $default_rate && rates="# PipeWire's own rate, 48000 Hz."
    [ -z "$rate" ] || rates="default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]"
    cat >"$config/pipewire/pipewire.conf.d/rate.conf" <<EOF
# 44.1 kHz only unless the default rate or another is asked for, so that the
# tests' streams at that rate are not resampled; and cycles of $period frames (2048
# unless asked: 46 ms) whatever latency the clients ask for: with the 5 or
# 10 ms cycles a recording client asks for, a busy machine made processes
# miss cycles, each losing that cycle's sound.
context.properties = {
    $rates
    default.clock.quantum = $period
    default.clock.min-quantum = $period
    default.clock.max-quantum = $period
}
EOF
    cat >"$config/pipewire/pipewire-pulse.conf.d/server.conf" <<EOF
# Clients reach this server only through the socket in its own folder.
pulse.properties = {
    server.address = [ "unix:$dir/native" ]
}
EOF
    # No sound cards, cameras or Bluetooth: the only outputs are the null
    # sinks, and there is no system bus to ask for devices.
    cat >"$config/wireplumber/main.lua.d/60-headless.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
-- Streams go to the default sink or where they ask, never to a target
-- remembered from an earlier run of the same program.
stream_defaults.enabled = false
EOF
    cat >"$config/wireplumber/bluetooth.lua.d/60-headless.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
}

start_server() {
    local name
    for name in "${daemons[@]}" chrt pactl; do
        command -v "$name" >/dev/null || die "$name is not installed (scripts/deps.sh installs it)"
    done
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # Socket addresses hold at most 107 bytes; the longest socket here is
    # DIR/run/pipewire-0 (DIR/run/pipewire-0-manager with later PipeWire).
    [ ${#dir} -le 80 ] || die "folder path too long for a socket address: $dir"
    [[ $dir != *[[:space:]\'\"\\]* ]] || die "folder path with blanks, quotes or backslashes: $dir"

    stop_server
    # A fresh state each time: wireplumber would otherwise restore the
    # default sink and stream settings a test left behind.
    rm -rf "$dir/home" "$dir/state"
    mkdir -p "$dir/home" "$dir/run" "$dir/state"
    chmod 700 "$dir/home" "$dir/run" "$dir/state"
    for name in "${daemons[@]}"; do
        : >"$dir/$name.log"
    done
    write_config

    launch dbus-daemon dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus"
    await dbus-daemon 10 test -S "$dir/run/bus"
    launch_rt pipewire pipewire
    await pipewire 10 test -S "$dir/run/pipewire-0"
    launch wireplumber wireplumber
    launch_rt pipewire-pulse pipewire-pulse
    await pipewire-pulse 10 answers
    for name in pipewire pipewire-pulse; do
        has_rt_thread "$(cat "$dir/$name.pid")" ||
            echo "pipewire-server: $name has no real-time thread; under load its graph may miss cycles" |
            tee -a "$dir/$name.log" >&2
    done

    local sink sink_rate format sinks=(zv:44100:s16le zv_second:44100:s16le zv_48k:48000:s16le)
    $default_rate && sinks=(zv:48000:s16le zv_second:48000:s16le)
    [ -z "$rate" ] || sinks=("zv:$rate:s16le" "zv_second:$rate:s16le")
    for sink in "${sinks[@]}"; do
        IFS=: read -r sink sink_rate format <<<"$sink"
        pactl_here load-module module-null-sink "sink_name=$sink" "rate=$sink_rate" channels=2 "format=$format" \
            >/dev/null || fail "could not make the sink $sink"
    done
    # wireplumber chooses the default sink a moment after it is asked to.
    pactl_here set-default-sink zv || fail "could not make zv the default sink"
    default_is_zv() {
        pactl_here info 2>/dev/null | grep -x 'Default Sink: zv' >/dev/null
    }
    await wireplumber 10 default_is_zv
    local dut
    for dut in "${duts[@]}"; do
        (start_dut "$dut") || fail "could not start the device under test ${dut%%:*}"
    done
    echo "PULSE_SERVER=unix:$dir/native"
}

# The device under test "NAME:CHAIN" ($1), CHAIN checked.
start_dut() {
    local name=${1%%:*} chain=${1#*:}
    [[ $1 == *:* ]] && [[ $name =~ ^[A-Za-z][A-Za-z0-9_]{0,31}$ ]] || die "bad device name in '$1'"
    [[ " $(pactl_here list short sinks 2>/dev/null | cut -f2 | tr '\n' ' ') " != *" $name "* ]] ||
        die "the server already has a sink named $name"
    command -v pw-link >/dev/null || die "pw-link is not installed (scripts/deps.sh installs it)"
    write_dut_config "$name" "$chain"
    local module
    module=$(pactl_here load-module module-null-sink "sink_name=${name}_out" "rate=$(graph_rate)" channels=2 \
        format=float32le "sink_properties=device.description=${name}_out") || fail "could not make the sink ${name}_out"
    echo "$module" >"$dir/dut-$name.module"
    : >"$dir/dut-$name.log"
    launch_rt "dut-$name" pipewire -c "$dir/dut-$name.conf"
    # Ready once wireplumber has linked both channels of its output to the
    # null sink.
    local pid deadline=$((SECONDS + 10))
    pid=$(cat "$dir/dut-$name.pid")
    until [ "$(PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_RUNTIME_DIR="$dir/run" timeout 5 pw-link -l 2>/dev/null |
        grep -c "^ *|<- $name\.output:")" -ge 2 ]; do
        if ! alive "$pid" || [ $SECONDS -ge $deadline ]; then
            echo "pipewire-server: device under test $name not ready within 10 s" >&2
            tail -n 10 "$dir/dut-$name.log" >&2
            stop_dut "$name"
            exit 1
        fi
        sleep 0.05
    done
}

# Writes the configuration of a second pipewire process that joins the
# server's graph with the filter of device $1: CHAIN $2 is a chain, in the
# order the sound passes, of
#   bq_peaking:HZ:Q:DB, bq_lowshelf:HZ:Q:DB, bq_highshelf:HZ:Q:DB
#                  PipeWire's builtin biquads (the audio-EQ cookbook's;
#                  the shelves ignore Q and keep a slope of 1)
#   delay:SECONDS  a delay of up to 1 s (whole frames, rounded down)
#   copy           the sound as it is
#   reference      not a filter: the right channel then bypasses the
#                  chain, a reference for the left
# separated by commas. Without a reference each channel has a chain of its
# own.
write_dut_config() {
    local name=$1 chain=$2 element kind f q g nodes="" reference=false count=0
    local -a parts
    local number='^[0-9]+([.][0-9]+)?$' signed='^-?[0-9]+([.][0-9]+)?$'
    IFS=, read -r -a parts <<<"$chain"
    [ ${#parts[@]} -gt 0 ] || die "empty chain for $name"
    for element in "${parts[@]}"; do
        IFS=: read -r kind f q g <<<"$element"
        case $kind in
        bq_peaking | bq_lowshelf | bq_highshelf)
            [[ $f =~ $number && $q =~ $number && $g =~ $signed && $element == "$kind:$f:$q:$g" ]] ||
                die "bad biquad '$element': TYPE:HZ:Q:DB"
            count=$((count + 1))
            nodes+="
                    { type = builtin name = n$count label = $kind
                      control = { \"Freq\" = $f \"Q\" = $q \"Gain\" = $g } }"
            ;;
        delay)
            [[ $f =~ $number && $element == "delay:$f" ]] && awk "BEGIN { exit !($f <= 1) }" ||
                die "bad delay '$element': delay:SECONDS, at most 1"
            count=$((count + 1))
            nodes+="
                    { type = builtin name = n$count label = delay
                      config = { \"max-delay\" = 1.0 } control = { \"Delay (s)\" = $f } }"
            ;;
        copy)
            # A delay of none: in a graph of two inputs (a reference's)
            # PipeWire 0.3.65's own copy node gives silence.
            [ "$element" = copy ] || die "bad element '$element'"
            count=$((count + 1))
            nodes+="
                    { type = builtin name = n$count label = delay
                      config = { \"max-delay\" = 1.0 } control = { \"Delay (s)\" = 0 } }"
            ;;
        reference)
            [ "$element" = reference ] || die "bad element '$element'"
            reference=true
            ;;
        *) die "unknown element '$element' in the chain of $name" ;;
        esac
    done
    [ $count -gt 0 ] || die "no filter in the chain of $name (copy for none)"
    local links="" i
    for ((i = 1; i < count; i++)); do
        links+="
                    { output = \"n$i:Out\" input = \"n$((i + 1)):In\" }"
    done
    # With a reference the graph has two inputs, the chain's and the
    # reference's (a delay of none, as copy), for the two channels; else
    # filter-chain runs a chain per channel.
    local ports=""
    if $reference; then
        nodes+="
                    { type = builtin name = reference label = delay
                      config = { \"max-delay\" = 1.0 } control = { \"Delay (s)\" = 0 } }"
        ports="
                inputs = [ \"n1:In\" \"reference:In\" ]
                outputs = [ \"n$count:Out\" \"reference:Out\" ]"
    fi
    cat >"$dir/dut-$name.conf" <<EOF
# Device under test $name: $chain
context.properties = {
    log.level = 2
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt
      args = { nice.level = -11 rt.prio = 88 }
      flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-filter-chain
      args = {
            node.description = "Device under test $name"
            media.name = "Device under test $name"
            filter.graph = {
                nodes = [$nodes
                ]
                links = [$links
                ]$ports
            }
            audio.channels = 2
            audio.position = [ FL FR ]
            capture.props = {
                node.name = "$name"
                media.class = Audio/Sink
            }
            playback.props = {
                node.name = "$name.output"
                node.passive = true
                target.object = "${name}_out"
                node.dont-reconnect = true
            }
      }
    }
]
EOF
}

# The rate the graph runs at.
graph_rate() {
    if [ -n "$rate" ]; then
        echo "$rate"
    elif $default_rate; then
        echo 48000
    else
        echo 44100
    fi
}

# Ends the device under test $1 (its filter and its null sink).
stop_dut() {
    local name=$1 pid module
    [[ $name =~ ^[A-Za-z][A-Za-z0-9_]{0,31}$ ]] || die "bad device name '$name'"
    [ -f "$dir/dut-$name.pid" ] || die "no device under test named $name in $dir"
    pid=$(cat "$dir/dut-$name.pid")
    # Only the filter of this server: a pid taken over by another process
    # since is left alone.
    if [[ " $(server_pids | tr '\n' ' ') " == *" $pid "* ]]; then
        end_processes "device under test $name" "$pid"
    fi
    if module=$(cat "$dir/dut-$name.module" 2>/dev/null); then
        pactl_here unload-module "$module" || die "could not remove the sink ${name}_out"
    fi
    rm -f "$dir/dut-$name.pid" "$dir/dut-$name.module" "$dir/dut-$name.conf"
}

case $command in
start) start_server ;;
dut)
    dir=$(cd "$dir" && pwd)
    answers || die "no server answers in $dir"
    # The graph's rate as the start set it: none set is PipeWire's 48000 Hz.
    rate=$(awk '/default.clock.rate =/ {print $3}' "$dir/home/.config/pipewire/pipewire.conf.d/rate.conf")
    [ -n "$rate" ] || rate=48000
    start_dut "${duts[0]}"
    ;;
undut)
    dir=$(cd "$dir" && pwd)
    stop_dut "${duts[0]}"
    ;;
stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop_server
    ;;
*) usage ;;
esac
