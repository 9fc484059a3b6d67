#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Save speed and playing CPU of the test-signal families, beside sox and paplay.

Usage: python3 bench/signal_speed.py BUILD_DIR [--rounds N] [--under-load]
                                              [--load-jobs N] [--play]
                                              [--runs N] [--only NAME ...]
                                              [--tmp DIR]

Speed: for each case, zarvotone-render saves the signal (--signal ...) and sox
makes its nearest equivalent: the same length, rate, channels and sample
format (60 s at 48000 Hz 24-bit, the sweeps 10 s in float). Where sox has no
such signal the nearest it has stands in and the table says which (a burst
against a plain sine, blue and violet noise against white). In each round
the two commands run once each, in an order that alternates, and each is
timed as a whole process (wall clock, start to exit); the medians over
--rounds (default 5) are compared. Target: sox / render >= 10. Beside them
the floor: zero_writer writing the render's file layout (its header, its
data in 1 MiB blocks as the save writes them, its trailer) with no synthesis
at all, fsynced as the save is; a sox / zero_writer below 10 says that no
program writing these bytes to this disk meets the target.

--under-load times every case twice: on the machine as it is, then beside a
loop of parallel compiles of the window's sources (as save_speed.py does).

--play: the CPU time (user plus system, wait4, start-up and drain included)
of `zarvotone-render --play` of each signal for 10 s at 48000 Hz float into a
null sink of that format on a private PulseAudio, against paplay of the file
the same options save; --runs each (default 3), alternately, medians.
Target: the render no more than paplay.

The files go to a fresh folder in the system's temporary folder, or in
--tmp (/dev/shm, say, to take the disk out of the figures).

Prints PASS or MISS per case; the exit status is 0 unless a command failed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from play_cpu import cpu_of
from save_speed import CommandFailed, Load, data_layout, run_timed

SECONDS = 60
SWEEP_SECONDS = 10
RATE = 48000
TARGET = 10.0
PLAY_SINK = "zv_48k_f32_signals"
PLAY_SECONDS = 10

S24 = ["--rate", str(RATE), "--format", "s24"]
F32 = ["--rate", str(RATE), "--format", "f32"]
SOX_S24 = ["-r", str(RATE), "-c", "2", "-b", "24"]
SOX_F32 = ["-r", str(RATE), "-c", "2", "-e", "floating-point", "-b", "32"]


def multitone_sox(tones, f1, f2):
    """A sum of `tones` log-spaced sines for sox's synth."""
    synth = []
    for i in range(tones):
        f = f1 * (f2 / f1) ** (i / (tones - 1))
        synth += ["sine"] + (["mix"] if i else []) + [f"{f:.3f}"]
    return synth


# name, render options (without the output), sox's synth arguments, what sox makes instead (or "")
CASES = [
    ("square 1 kHz", ["--signal", "square", "--f1", "1000"] + S24, ["square", "1000"], ""),
    ("square 20 Hz", ["--signal", "square", "--f1", "20"] + S24, ["square", "20"], ""),
    ("square 1234.567", ["--signal", "square", "--f1", "1234.567"] + S24, ["square", "1234.567"], ""),
    ("triangle 1 kHz", ["--signal", "triangle", "--f1", "1000"] + S24, ["triangle", "1000"], ""),
    ("sawtooth 1 kHz", ["--signal", "sawtooth", "--f1", "1000"] + S24, ["sawtooth", "1000"], ""),
    ("burst 1 kHz", ["--signal", "burst", "--f1", "1000", "--cycles-on", "10", "--cycles-off", "90"] + S24,
     ["sine", "1000"], "a plain sine"),
    ("two-tone smpte", ["--signal", "two-tone", "--two-tone", "smpte"] + S24, ["sine", "60", "sine", "mix", "7000"],
     ""),
    ("multitone 31", ["--signal", "multitone", "--tones", "31", "--f1", "20", "--f2", "20000"] + S24,
     multitone_sox(31, 20, 20000), ""),
    ("exp-sweep 10 s", ["--signal", "exp-sweep", "--f1", "20", "--f2", "20000"] + F32, ["sine", "20/20000"], ""),
    ("chirp 10 s", ["--signal", "chirp", "--f1", "20", "--f2", "20000"] + F32, ["sine", "20:20000"], ""),
    ("white noise", ["--signal", "noise", "--colour", "white"] + S24, ["whitenoise"], ""),
    ("gaussian noise", ["--signal", "noise", "--colour", "gaussian"] + S24, ["whitenoise"], "uniform white"),
    ("pink noise", ["--signal", "noise", "--colour", "pink"] + S24, ["pinknoise"], ""),
    ("pink periodic", ["--signal", "noise", "--colour", "pink", "--periodic", "16"] + S24, ["pinknoise"], ""),
    ("brown noise", ["--signal", "noise", "--colour", "brown"] + S24, ["brownnoise"], ""),
    ("blue noise", ["--signal", "noise", "--colour", "blue"] + S24, ["whitenoise"], "white"),
    ("violet noise", ["--signal", "noise", "--colour", "violet"] + S24, ["whitenoise"], "white"),
]


def is_sweep(options):
    return "exp-sweep" in options or "chirp" in options


def commands(render, sox, case, work):
    name, options, synth, _ = case
    seconds = SWEEP_SECONDS if is_sweep(options) else SECONDS
    ours = os.path.join(work, "render.wav")
    theirs = os.path.join(work, "sox.wav")
    fmt = SOX_F32 if "f32" in options else SOX_S24
    return ({"render": ([render] + options + ["--seconds", str(seconds), ours], ours),
             "sox": ([sox, "-D", "-n"] + fmt + [theirs, "synth", str(seconds)] + synth, theirs)})


def floor_command(zero_writer, out, header, data, trailer):
    """zero_writer writing the same pieces as the render: 1 MiB blocks, the last one shorter."""
    block = 1 << 20
    blocks, last = divmod(data, block)
    return [zero_writer, "--header", str(header), "--block", str(block), "--blocks", str(blocks),
            "--last", str(last), "--trailer", str(trailer), out]


def measure(render, sox, zero_writer, work, rounds, cases, title):
    print(f"\n{title}: medians of {rounds} rounds, wall seconds")
    print(f"  {'signal':<18} {'render':>8} {'sox':>8} {'floor':>8} {'sox/render':>10} {'sox/floor':>9}")
    status = 0
    for case in cases:
        runs = commands(render, sox, case, work)
        times = {k: [] for k in runs}
        try:
            for k, (argv, out) in list(runs.items()):  # untimed first runs: caches warm, commands known to work
                run_timed(argv, out)
                if k == "render" and zero_writer:
                    runs["floor"] = (floor_command(zero_writer, out, *data_layout(out)), out)
            if "floor" in runs:
                times["floor"] = []
                run_timed(*runs["floor"])
            for r in range(rounds):
                names = list(runs)
                shift = r % len(names)
                for k in names[shift:] + names[:shift]:
                    times[k].append(run_timed(*runs[k]))
        except CommandFailed as e:
            print(f"  {case[0]:<18} failed: {e}", file=sys.stderr)
            status = 1
            continue
        med = {k: statistics.median(v) for k, v in times.items()}
        ratio = med["sox"] / med["render"]
        floor = med.get("floor", float("nan"))
        verdict = "PASS" if ratio >= TARGET else "MISS"
        beside = f"   (sox: {case[3]})" if case[3] else ""
        print(f"  {case[0]:<18} {med['render']:8.4f} {med['sox']:8.4f} {floor:8.4f} {ratio:10.1f} "
              f"{med['sox'] / floor:9.1f}   {verdict} (>= {TARGET:g}){beside}")
    return status


def measure_play(render, cases, work, runs):
    paplay = shutil.which("paplay")
    if not paplay:
        print("paplay not found: playing not compared")
        return 0
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "pulse-server.sh")
    server_dir = os.path.join(work, "pulse")
    subprocess.run(["bash", script, "start", server_dir], check=True, stdout=subprocess.DEVNULL)
    status = 0
    try:
        env = dict(os.environ, PULSE_SERVER=f"unix:{server_dir}/native")
        subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={PLAY_SINK}", f"rate={RATE}",
                        "format=float32le", "channels=2"], env=env, check=True, capture_output=True)
        print(f"\nplaying {PLAY_SECONDS} s at {RATE} Hz float into {PLAY_SINK}, {runs} runs each, "
              "median CPU s (wall s):")
        for name, options, _, _ in cases:
            options = [o if o != "s24" else "f32" for o in options] + ["--seconds", str(PLAY_SECONDS)]
            path = os.path.join(work, "play.wav")
            subprocess.run([render] + options + [path], check=True, stdout=subprocess.DEVNULL)
            players = {"render": [render, "--play", "--output", PLAY_SINK] + options,
                       "paplay": [paplay, f"--device={PLAY_SINK}", path]}
            figures = {k: [] for k in players}
            try:
                for r in range(runs):
                    for k in (list(players) if r % 2 == 0 else list(players)[::-1]):
                        figures[k].append(cpu_of(players[k], env))
            except RuntimeError as e:
                print(f"  {name:<18} failed: {e}", file=sys.stderr)
                status = 1
                continue
            cpu = {k: statistics.median(c for c, _ in v) for k, v in figures.items()}
            wall = {k: statistics.median(w for _, w in v) for k, v in figures.items()}
            verdict = "PASS" if cpu["render"] <= cpu["paplay"] else "MISS"
            print(f"  {name:<18} render {cpu['render']:.3f} ({wall['render']:.2f})   paplay {cpu['paplay']:.3f} "
                  f"({wall['paplay']:.2f})   render / paplay {cpu['render'] / cpu['paplay']:.2f}  {verdict} (<= 1)")
    finally:
        subprocess.run(["bash", script, "stop", server_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--under-load", action="store_true")
    parser.add_argument("--load-jobs", type=int, default=6)
    parser.add_argument("--play", action="store_true", help="also compare playing CPU with paplay")
    parser.add_argument("--runs", type=int, default=3, help="runs of each player with --play")
    parser.add_argument("--only", action="append", help="cases whose name starts with this (repeatable)")
    parser.add_argument("--tmp", help="folder the files are written in (default: the system's temporary folder)")
    args = parser.parse_args()

    render = os.path.join(args.build_dir, "bin", "zarvotone-render")
    sox = shutil.which("sox")
    if not os.access(render, os.X_OK):
        sys.exit(f"signal_speed: {render} is not built")
    if not sox:
        sys.exit("signal_speed: sox not found")
    zero_writer = os.path.join(args.build_dir, "bin", "zero_writer")
    if not os.access(zero_writer, os.X_OK):
        print(f"signal_speed: {zero_writer} is not built: no floor (cmake --build BUILD_DIR --target zero_writer)")
        zero_writer = None
    cases = [c for c in CASES if not args.only or any(c[0].startswith(o) for o in args.only)]

    with tempfile.TemporaryDirectory(prefix="zv-signalspeed.", dir=args.tmp) as work:
        status = measure(render, sox, zero_writer, work, args.rounds, cases, "quiet machine")
        if args.under_load:
            scratch = os.path.join(work, "load")
            os.mkdir(scratch)
            load = Load(args.build_dir, scratch, args.load_jobs)
            try:
                status = max(status, measure(render, sox, zero_writer, work, args.rounds, cases,
                                             f"beside {args.load_jobs} parallel compiles"))
            finally:
                load.stop()
        if args.play:
            status = max(status, measure_play(render, cases, work, args.runs))
    return status


if __name__ == "__main__":
    sys.exit(main())
