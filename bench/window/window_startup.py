#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Window start-up: the main window against a bare Qt window.

Usage: python3 bench/window/window_startup.py BUILD_DIR [RUNS]

Starts a private Xvfb display, then runs BUILD_DIR/bin/bare_window_paint (a
plain QMainWindow of the main window's size, in a program linking Qt Widgets
only) and BUILD_DIR/bin/window_paint (the main window over the real sound
output, as the program starts it) alternately, RUNS times each (20 by
default) after one unmeasured run of each, and for comparison the bare
window holding one label (what a first line of text costs). A run's time
goes from just before the process is started to the end of its window's
first paint, on the monotonic clock both sides read. Runs are spaced apart so that one process's
exit does not overlap the next one's start.

Prints the medians, where the time goes, the ratio main/bare and the resident
memory of the main window once shown, and a PASS or FAIL line against the
goals: at most 1.5 times the bare window's time and at most 40 MB resident.
The exit status is 0 unless a run failed.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MAX_RATIO = 1.5
MAX_RSS_BYTES = 40 * 1000 * 1000
RUN_TIMEOUT_S = 30
PAUSE_S = 0.2

PHASES = [("start", "app", "process start to application made"),
          ("app", "built", "window construction"),
          ("built", "shown", "show()"),
          ("shown", "paint", "show() to painted on the display")]


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_xvfb():
    """Starts Xvfb on the first free display from :90; returns (process, display)."""
    for number in range(90, 200):
        socket = f"/tmp/.X11-unix/X{number}"
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(socket):
            continue
        server = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and server.poll() is None and not os.path.exists(socket):
            time.sleep(0.02)
        if server.poll() is None and os.path.exists(socket):
            return server, f":{number}"
        # Taken meanwhile by another server, or it failed: try the next one.
        stop(server)
    sys.exit("no free X display for Xvfb")


def run(command, env):
    """One start-up: returns (milliseconds to the first paint, fields printed)."""
    time.sleep(PAUSE_S)
    started = time.monotonic_ns()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr}")
    lines = [line for line in done.stdout.splitlines() if line.startswith("paint_ns=")]
    if not lines:
        sys.exit(f"{' '.join(command)} printed no measurement:\n{done.stdout}{done.stderr}")
    fields = dict(item.split("=", 1) for item in lines[-1].split())
    fields["start_ns"] = str(started)
    return (int(fields["paint_ns"]) - started) / 1e6, fields


class Series:
    def __init__(self):
        self.ms, self.rss_kb, self.hwm_kb, self.phases = [], [], [], []

    def add(self, ms, fields):
        self.ms.append(ms)
        self.rss_kb.append(int(fields["rss_kb"]))
        self.hwm_kb.append(int(fields["hwm_kb"]))
        self.phases.append([(int(fields[f"{end}_ns"]) - int(fields[f"{begin}_ns"])) / 1e6
                            for begin, end, _ in PHASES])

    def median(self):
        return statistics.median(self.ms)

    def phase_median(self, i):
        return statistics.median(p[i] for p in self.phases)


def mib(kb):
    return kb / 1024


def mb(kb):
    return kb * 1024 / 1e6


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    bin_dir = os.path.join(sys.argv[1], "bin")
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 20
    main_program = os.path.join(bin_dir, "window_paint")
    bare_program = os.path.join(bin_dir, "bare_window_paint")
    for program in (main_program, bare_program):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} not found: build the window_paint and bare_window_paint targets first")
    if shutil.which("Xvfb") is None:
        sys.exit("Xvfb not found")

    server, display = start_xvfb()
    runtime = tempfile.mkdtemp(prefix="zv-window-")
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
        for key in ("WAYLAND_DISPLAY", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"):
            env.pop(key, None)

        # The main window's size, for the bare one; these runs also bring
        # the libraries and fonts into the page cache.
        _, fields = run([main_program], env)
        size = fields["size"]
        run([bare_program, size], env)

        bare, main_window, labelled = Series(), Series(), Series()
        for _ in range(runs):
            bare.add(*run([bare_program, size], env))
            main_window.add(*run([main_program], env))
            labelled.add(*run([bare_program, size, "text"], env))
    finally:
        stop(server)
        shutil.rmtree(runtime, ignore_errors=True)

    ratio = main_window.median() / bare.median()
    max_rss = max(main_window.rss_kb)
    print(f"display {display}, window {size}, {runs} runs of each, alternating")
    for name, series in (("bare window", bare), ("main window", main_window), ("bare + 1 label", labelled)):
        print(f"{name}:  median {series.median():6.1f} ms  (min {min(series.ms):.1f}, max {max(series.ms):.1f}),"
              f"  VmRSS median {mib(statistics.median(series.rss_kb)):.1f} MiB")
    print("where the time goes (medians, ms)         bare    main   label")
    for i, (_, _, name) in enumerate(PHASES):
        print(f"  {name:36s} {bare.phase_median(i):7.1f} {main_window.phase_median(i):7.1f}"
              f" {labelled.phase_median(i):7.1f}")
    print(f"ratio main/bare: {ratio:.2f} (goal <= {MAX_RATIO})")
    print(f"main window once shown: max VmRSS {mb(max_rss):.1f} MB ({mib(max_rss):.1f} MiB),"
          f" max VmHWM {mb(max(main_window.hwm_kb)):.1f} MB (goal <= {MAX_RSS_BYTES / 1e6:.0f} MB)")

    problems = []
    if ratio > MAX_RATIO:
        problems.append(f"ratio {ratio:.2f} > {MAX_RATIO}")
    if max_rss * 1024 > MAX_RSS_BYTES:
        problems.append(f"resident {mb(max_rss):.1f} MB > {MAX_RSS_BYTES / 1e6:.0f} MB")
    print("FAIL: " + "; ".join(problems) if problems else "PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
