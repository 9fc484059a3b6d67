# SPDX-License-Identifier: GPL-3.0-or-later
# Process helpers shared by the test-server scripts (sourced, not run). The
# sourcing script defines die().

# Whether process $1 still runs; an exited one may linger as a zombie until
# whoever adopted it reaps it.
alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The pid saved in DIR/pid by a start, if that process still runs and its
# command name is NAME.
saved_pid() {
    local dir=$1 name=$2 pid
    [ -f "$dir/pid" ] || return 1
    pid=$(cat "$dir/pid" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && alive "$pid" || return 1
    echo "$pid"
}

# Ends the processes PID...: SIGTERM, up to 5 s for a clean exit, then
# SIGKILL and up to 2 s more each; dies naming WHAT when one still runs.
end_processes() {
    local what=$1 pid left
    shift
    [ $# -gt 0 ] || return 0
    for pid in "$@"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq 100); do
        left=0
        for pid in "$@"; do
            alive "$pid" && left=1
        done
        [ $left -eq 1 ] || break
        sleep 0.05
    done
    for pid in "$@"; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        for _ in $(seq 20); do
            alive "$pid" || break
            sleep 0.1
        done
        alive "$pid" && die "$what: process $pid does not exit"
    done
    return 0
}
