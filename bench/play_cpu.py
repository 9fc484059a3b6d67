#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""CPU time of zarvotone-render while it plays.

Usage: python3 bench/play_cpu.py BUILD_DIR [--seconds N] [--speed KIND ...]
                                           [--runs N]

Starts a private sound server (scripts/pulse-server.sh) in a fresh folder,
then plays each signal kind for N seconds (default 10) with
`zarvotone-render --play --seconds N` and reads the process's CPU time (user
plus system, all threads, from wait4) against its wall-clock time, start-up
included; "steady" is the same from 1 s in to 0.5 s before the end, from the
threads' scheduler statistics. The
default kinds are a slow sweep (a new 250 ms block at each step) and the fast
smooth sweep (one 1.3 s loop repeated by the device). The server's own CPU
time over the same run is shown beside it, for scale.

Target: the player's CPU time below 0.5 % of one core on average, start-up
included.

Then 96 kHz float against paplay: a null sink of the same server at 96000 Hz
float32 (so that nothing converts either stream), and for each kind the
same 10 s (a slow sweep of 40 steps of 250 ms; the fast smooth sweep's loop
for --seconds 10) played by

  zarvotone-render --play --rate 96000 --format f32 --output zv_96k_f32 ...
  paplay --device=zv_96k_f32 FILE.wav   (the file the same options save)

alternately, --runs times each (default 3); the medians of their CPU times
(wait4, whole process, start-up and drain included). Target: the render no
more than paplay. A render tool without --rate and --format leaves the render
out (paplay of sox's file of the same length and format still runs).

Prints PASS or MISS per kind; the exit status is 0 unless a run failed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_PERCENT = 0.5
WIDE_SINK = "zv_96k_f32"
WIDE_RATE = 96000
WIDE_SECONDS = 10


def server_cpu_seconds(pid):
    """User plus system time of a running process, from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("nan")
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def threads_cpu_seconds(pid):
    """CPU time of every thread of a running process, to the nanosecond."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        return float("nan")
    return total / 1e9


def cpu_of(argv, env):
    """Runs argv to its end; returns (CPU seconds from wait4, wall seconds)."""
    started = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, wait_status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    child.returncode = os.waitstatus_to_exitcode(wait_status)
    errors = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {child.returncode}: {errors.strip()}")
    return usage.ru_utime + usage.ru_stime, wall


def compare_with_paplay(tool, env, work, runs):
    """CPU of the render tool playing 96 kHz float against paplay of the same file."""
    paplay, sox = shutil.which("paplay"), shutil.which("sox")
    if not paplay:
        print("paplay not found: 96 kHz float not compared")
        return 0
    helptext = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    has_formats = "--rate" in helptext and "--format" in helptext
    loaded = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={WIDE_SINK}",
                             f"rate={WIDE_RATE}", "format=float32le", "channels=2"],
                            env=env, capture_output=True, text=True)
    if loaded.returncode != 0:
        print(f"play_cpu: no {WIDE_SINK} sink: {loaded.stderr.strip()}", file=sys.stderr)
        return 1
    wide = ["--rate", str(WIDE_RATE), "--format", "f32"]
    kinds = {
        "slow": ["--speed", "slow", "--steps", str(WIDE_SECONDS * 4), "--step-ms", "250"],
        "fast-smooth": ["--speed", "fast-smooth", "--seconds", str(WIDE_SECONDS)],
    }
    print(f"\n{WIDE_SECONDS} s at {WIDE_RATE} Hz float into {WIDE_SINK}, {runs} runs each, median CPU s (wall s):")
    if not has_formats:
        print("  the render tool has no --rate/--format yet: paplay of sox's file only")
    status = 0
    for kind, options in kinds.items():
        path = os.path.join(work, f"{kind}.wav")
        if has_formats:
            subprocess.run([tool] + options + wide + [path], check=True, stdout=subprocess.DEVNULL)
        elif sox:
            subprocess.run([sox, "-D", "-n", "-r", str(WIDE_RATE), "-c", "2", "-e", "floating-point", "-b", "32",
                            path, "synth", str(WIDE_SECONDS), "sine", "300:3000"], check=True)
        else:
            print("  neither --rate nor sox: nothing to play")
            return 0
        players = {"paplay": [paplay, f"--device={WIDE_SINK}", path]}
        if has_formats:
            players["render"] = [tool, "--play", "--output", WIDE_SINK] + options + wide
        figures = {name: [] for name in players}
        try:
            for r in range(runs):
                for name in (list(players) if r % 2 == 0 else list(players)[::-1]):
                    figures[name].append(cpu_of(players[name], env))
        except RuntimeError as e:
            print(f"play_cpu: {e}", file=sys.stderr)
            status = 1
            continue
        cpu = {name: statistics.median(c for c, _ in f) for name, f in figures.items()}
        wall = {name: statistics.median(w for _, w in f) for name, f in figures.items()}
        cells = "   ".join(f"{name} {cpu[name]:.3f} ({wall[name]:.2f})" for name in players)
        if has_formats:
            verdict = "PASS" if cpu["render"] <= cpu["paplay"] else "MISS"
            print(f"  {kind:<12} {cells}   render / paplay {cpu['render'] / cpu['paplay']:.2f}  "
                  f"{verdict} (<= 1)")
        else:
            print(f"  {kind:<12} {cells}")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--speed", action="append", dest="speeds",
                        help="signal kind as zarvotone-render --speed takes it (repeatable)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each player at 96 kHz float (default 3)")
    args = parser.parse_args()
    speeds = args.speeds or ["slow", "fast-smooth"]

    tool = os.path.join(args.build_dir, "bin", "zarvotone-render")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "pulse-server.sh")
    if not os.access(tool, os.X_OK):
        sys.exit(f"play_cpu: {tool} is not built")

    status = 0
    with tempfile.TemporaryDirectory(prefix="zv-playcpu.") as work:
        server_dir = os.path.join(work, "pulse")
        subprocess.run(["bash", script, "start", server_dir], check=True, stdout=subprocess.DEVNULL)
        try:
            with open(os.path.join(server_dir, "pid")) as f:
                server_pid = int(f.read())
            env = dict(os.environ, PULSE_SERVER=f"unix:{server_dir}/native")
            print(f"{'signal':<12} {'wall s':>7} {'cpu s':>7} {'% core':>7} {'steady %':>9} {'server %':>9}")
            for speed in speeds:
                server_before = server_cpu_seconds(server_pid)
                started = time.monotonic()
                child = subprocess.Popen([tool, "--play", "--speed", speed, "--seconds", str(args.seconds)],
                                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                # The steady state: from 1 s in to 0.5 s before the end.
                steady = float("nan")
                if args.seconds >= 2:
                    time.sleep(max(0.0, started + 1 - time.monotonic()))
                    cpu0, t0 = threads_cpu_seconds(child.pid), time.monotonic()
                    time.sleep(max(0.0, started + args.seconds - 0.5 - time.monotonic()))
                    cpu1, t1 = threads_cpu_seconds(child.pid), time.monotonic()
                    steady = 100 * (cpu1 - cpu0) / (t1 - t0)
                _, wait_status, usage = os.wait4(child.pid, 0)
                wall = time.monotonic() - started
                server = server_cpu_seconds(server_pid) - server_before
                child.returncode = os.waitstatus_to_exitcode(wait_status)
                errors = child.stderr.read().decode(errors="replace")
                child.stderr.close()
                if child.returncode != 0:
                    print(f"play_cpu: --speed {speed} exited with {child.returncode}: {errors.strip()}",
                          file=sys.stderr)
                    status = 1
                    continue
                cpu = usage.ru_utime + usage.ru_stime
                percent = 100 * cpu / wall
                verdict = "PASS" if percent < TARGET_PERCENT else "MISS"
                print(f"{speed:<12} {wall:7.2f} {cpu:7.3f} {percent:7.3f} {steady:9.3f} {100 * server / wall:9.2f}"
                      f"   {verdict} (< {TARGET_PERCENT} %)")
            status = max(status, compare_with_paplay(tool, env, work, args.runs))
        finally:
            subprocess.run(["bash", script, "stop", server_dir], stdout=subprocess.DEVNULL)
    return status


if __name__ == "__main__":
    sys.exit(main())
