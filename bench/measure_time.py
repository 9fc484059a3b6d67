#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How long a whole measurement takes: zarvotone-render --measure, start to exit.

Usage: python3 bench/measure_time.py BUILD_DIR [--seconds N] [--runs N]
                                              [--server pulse|pipewire|both]

Starts a private sound server (scripts/pulse-server.sh, or
scripts/pipewire-server.sh at 48 kHz) in a fresh folder, then runs

  zarvotone-render --measure --output zv --input zv.monitor --seconds N response.txt

--runs times (default 5), its wall-clock time from the start of the process
to its exit: the module's load, the server's answers, the recording, the
sweep, the analysis and the file saved. The sweep itself lasts
L ln(f2/f1) plus its 1 s of silence, L = round(f1 N / ln(f2/f1)) / f1
(20 Hz to 20 kHz). Target: the whole run no more than the sweep plus 0.5 s.

Prints each run, the median, and PASS or MISS per server.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sweep_seconds(seconds, f1=20.0, f2=20000.0):
    ratio = math.log(f2 / f1)
    rate_constant = round(f1 * seconds / ratio) / f1
    return rate_constant * ratio + 1.0


def start_server(kind, folder):
    script = os.path.join(ROOT, "scripts", "pulse-server.sh" if kind == "pulse" else "pipewire-server.sh")
    args = ["bash", script, "start", folder] + (["--rate", "48000"] if kind == "pipewire" else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("PULSE_SERVER="):
            return script, line.split("=", 1)[1]
    raise RuntimeError("the server script printed no PULSE_SERVER")


def run(tool, server, seconds, response):
    env = dict(os.environ, PULSE_SERVER=server)
    began = time.monotonic()
    done = subprocess.run([tool, "--measure", "--output", "zv", "--input", "zv.monitor", "--seconds", str(seconds),
                           response], env=env, capture_output=True, text=True)
    took = time.monotonic() - began
    if done.returncode != 0:
        raise RuntimeError(f"--measure failed ({done.returncode}): {done.stderr.strip()}")
    return took, done.stdout.splitlines()[0] if done.stdout else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--server", choices=["pulse", "pipewire", "both"], default="both")
    options = parser.parse_args()
    tool = os.path.join(options.build, "bin", "zarvotone-render")
    sweep = sweep_seconds(options.seconds)
    print(f"sweep of --seconds {options.seconds:g}: {sweep:.3f} s with its silence; target {sweep + 0.5:.3f} s")
    missed = False
    for kind in (["pulse", "pipewire"] if options.server == "both" else [options.server]):
        with tempfile.TemporaryDirectory(prefix="zv-measure-time-") as folder:
            script, server = start_server(kind, folder)
            try:
                times = []
                for n in range(options.runs):
                    took, delay = run(tool, server, options.seconds, os.path.join(folder, "response.txt"))
                    times.append(took)
                    print(f"  {kind} run {n + 1}: {took:.3f} s ({took - sweep:+.3f} s past the sweep), {delay}")
                median = statistics.median(times)
                ok = median <= sweep + 0.5
                missed |= not ok
                print(f"{kind}: median {median:.3f} s, {median - sweep:+.3f} s past the sweep: "
                      f"{'PASS' if ok else 'MISS'}")
            finally:
                subprocess.run(["bash", script, "stop", folder], capture_output=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
