#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-process save timings and peak memory of zarvotone-render.

Usage: python3 bench/save_speed.py BUILD_DIR [--rounds N] [--mem-rounds N]
                                             [--long-slow] [--tmp DIR]

Speed: in each round the three commands below run once each, in an order that
rotates from round to round, and each is timed as a whole process (start to
exit, wall clock). The medians over all rounds are compared.

  render       zarvotone-render --speed slow OUT.wav   (45 s, 180 steps)
  zero_writer  zero_writer OUT.wav   (same bytes and writes, no synthesis)
  sox          sox -D -n -r 44100 -c 2 -b 16 OUT.wav synth 45 sine 300:3000

  Targets: sox / render >= 12, render / zero_writer <= 2.

Memory: the peak resident set of one zarvotone-render process (ru_maxrss from
wait4, read by the peak_rss helper built beside zero_writer) for a sweep of 20
steps and the same sweep in 20000 steps; the difference must stay within
+-1 MiB. --long-slow adds a slow sweep of
20000 x 250 ms steps (an 882 MB file) against 20 x 250 ms.

Output files go to a fresh folder under /tmp (or --tmp) that is removed at the
end. Each target prints PASS or MISS; the exit status is 0 unless a command
failed or could not be found.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SLOW_SWEEP_BYTES = 7938106
MIB = 1024  # ru_maxrss is in KiB on Linux


class CommandFailed(Exception):
    pass


def run_timed(argv, out_path):
    """Runs argv once into a fresh out_path; returns its wall time in seconds."""
    if os.path.exists(out_path):
        os.unlink(out_path)
    start = time.perf_counter()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise CommandFailed(f"{' '.join(argv)} exited with {r.returncode}:\n{r.stderr.decode(errors='replace')}")
    if not os.path.isfile(out_path):
        raise CommandFailed(f"{' '.join(argv)} left no file at {out_path}")
    return elapsed


def run_peak_rss(argv, out_path, peak_rss):
    """Runs argv once; returns the peak resident set of that one process in KiB.

    With the peak_rss helper the figure is the command's own: the helper
    forks and execs it and reads ru_maxrss from wait4. Without it the child is
    waited for here with os.wait4, but a child that subprocess starts shares
    this interpreter's memory until its exec, and the kernel counts that
    memory's peak into the child's ru_maxrss too: every figure is then at least
    Python's own peak.
    """
    if os.path.exists(out_path):
        os.unlink(out_path)
    if peak_rss:
        r = subprocess.run([peak_rss] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise CommandFailed(f"{' '.join(argv)} exited with {r.returncode}:\n"
                                f"{r.stderr.decode(errors='replace')}")
        reports = [line for line in r.stderr.decode(errors="replace").splitlines()
                   if line.startswith("peak_rss_kib ")]
        if not reports:
            raise CommandFailed(f"peak_rss printed no figure for {' '.join(argv)}")
        kib = int(reports[-1].split()[1])
    else:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped here; keep Popen from waiting again
        if p.returncode != 0:
            raise CommandFailed(f"{' '.join(argv)} exited with {p.returncode}")
        kib = usage.ru_maxrss
    if os.path.exists(out_path):
        os.unlink(out_path)
    return kib


def verdict(ok):
    return "PASS" if ok else "MISS"


def measure_speed(render, zero_writer, sox, work, rounds):
    out = os.path.join(work, "out.wav")
    commands = {
        "render": [render, "--speed", "slow", out],
        "zero_writer": [zero_writer, out],
    }
    if sox:
        commands["sox"] = [sox, "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", out,
                           "synth", "45", "sine", "300:3000"]

    # One untimed run each: page cache, binaries and the file system warmed
    # alike, and the sizes checked.
    for name, argv in commands.items():
        run_timed(argv, out)
        size = os.path.getsize(out)
        note = "" if name == "sox" or size == SLOW_SWEEP_BYTES else f" (expected {SLOW_SWEEP_BYTES})"
        print(f"  {name:<12} writes {size} bytes{note}")
        if note:
            raise CommandFailed(f"{name} wrote {size} bytes, not {SLOW_SWEEP_BYTES}")

    names = list(commands)
    times = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(run_timed(commands[name], out))
    os.unlink(out)

    print(f"\nWall time per process, {rounds} rounds (median, min, max):")
    medians = {}
    for name in names:
        t = times[name]
        medians[name] = statistics.median(t)
        print(f"  {name:<12} {medians[name] * 1000:9.2f} ms   {min(t) * 1000:9.2f} ms   {max(t) * 1000:9.2f} ms")

    print()
    if sox:
        ratio = medians["sox"] / medians["render"]
        print(f"  sox / render         = {ratio:6.2f}   (target >= 12)  {verdict(ratio >= 12)}")
    else:
        print("  sox / render         : sox not found, not measured")
    ratio = medians["render"] / medians["zero_writer"]
    print(f"  render / zero_writer = {ratio:6.2f}   (target <= 2)   {verdict(ratio <= 2)}")


def measure_memory(render, peak_rss, work, mem_rounds, long_slow):
    out = os.path.join(work, "mem.wav")
    pairs = [
        ("programmed 45000 ms",
         [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20", out],
         [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20000", out], mem_rounds),
    ]
    if long_slow:
        # 882 MB per run: once is enough.
        pairs.append(("slow, 250 ms steps",
                      [render, "--speed", "slow", "--steps", "20", "--step-ms", "250", out],
                      [render, "--speed", "slow", "--steps", "20000", "--step-ms", "250", out], 1))

    print("\nPeak resident memory of one render (median of runs):")
    if peak_rss:
        floor = run_peak_rss(["true"], out, peak_rss)
        print(f"  measured by peak_rss; a process that does nothing (true) measures {floor} KiB")
    else:
        floor = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print("  WARNING: no peak_rss beside zarvotone-render (build zero_writer); measured with os.wait4 here,")
        print(f"  so no figure can come out below this interpreter's own peak ({floor} KiB): growth under it is hidden")
    for label, few, many, rounds in pairs:
        few_kib, many_kib = [], []
        for _ in range(rounds):
            few_kib.append(run_peak_rss(few, out, peak_rss))
            many_kib.append(run_peak_rss(many, out, peak_rss))
        a = statistics.median(few_kib)
        b = statistics.median(many_kib)
        diff = b - a
        print(f"  {label}, {rounds} run(s) each: 20 steps {a:.0f} KiB, 20000 steps {b:.0f} KiB, "
              f"difference {diff:+.0f} KiB   (target within +-{MIB} KiB)  {verdict(abs(diff) <= MIB)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--mem-rounds", type=int, default=5)
    parser.add_argument("--long-slow", action="store_true",
                        help="also compare a 20000-step slow sweep (writes 882 MB)")
    parser.add_argument("--tmp", default="/tmp", help="parent of the scratch folder (default /tmp)")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build_dir, "bin")
    render = os.path.join(bin_dir, "zarvotone-render")
    zero_writer = os.path.join(bin_dir, "zero_writer")
    peak_rss = os.path.join(bin_dir, "peak_rss")
    if not os.access(peak_rss, os.X_OK):
        peak_rss = None
    for path in (render, zero_writer):
        if not os.access(path, os.X_OK):
            print(f"save_speed: {path} not found; build zarvotone-render and zero_writer first", file=sys.stderr)
            return 1
    sox = shutil.which("sox")

    work = tempfile.mkdtemp(prefix="zv-save-speed-", dir=args.tmp)
    try:
        print(f"Scratch folder {work}; {os.cpu_count()} CPUs")
        measure_speed(render, zero_writer, sox, work, args.rounds)
        measure_memory(render, peak_rss, work, args.mem_rounds, args.long_slow)
    except CommandFailed as e:
        print(f"save_speed: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
