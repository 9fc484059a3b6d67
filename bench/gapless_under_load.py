#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Gapless playback under load: our player against the sound server's own.

Usage: python3 bench/gapless_under_load.py BUILD_DIR [--runs N]
           [--server pulse|pipewire|both] [--no-load] [--signal NAME ...]
           [--work DIR] [--keep]

For each sound server (a private one, started by scripts/pulse-server.sh or
scripts/pipewire-server.sh) and each stepped signal, saves the signal with
zarvotone-render as the reference, then plays it N times (default 20) with
`zarvotone-render ... --play`, alternating with `paplay` of the saved file.
Every play is recorded from the default sink's monitor with parec, started
before the play and stopped a little after it ends. The recording is aligned
to the file by the first frame that is not silent and must match it sample
for sample; a run that does not is classed by its first difference:

  gap        silence where the signal should go on, the signal resuming after
             (inserted, or in place of as many samples; more such gaps in
             the same run are counted in its detail)
  repeat     the signal goes on from an earlier place
  truncated  silence from there to the end of the recording
  other      anything else (samples dropped, changed, sound after the end, a
             player that failed or was not heard at all)

Beside the runs, unless --no-load, the machine compiles the project's
heaviest sources (the window, the engine, the benchmarks) with the build's
own commands into a scratch folder, 2 jobs per core, in a loop: an everyday
load, as in scripts/test-under-load.sh. BUILD_DIR must have the Qt window's
generated sources (`ninja zv_ui_autogen`, or any build of zarvotone) for the
window's compiles to succeed; the number of compiles that succeeded is shown.

Prints one table per server and signal: runs, exact, gaps, repeats, other
and truncated results, and the median CPU time (user plus system, all
threads, from wait4) for each player; then where each failure starts, and
whether the other player's run of the same pair failed too. Our player's
underflow count is not shown: the render tool does not print it. The exit status
is 0 when every run of ours was exact (paplay's results are for comparison
only), 1 when one was not, 2 when the benchmark could not run.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from compile_load import compile_commands

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts")
RATE = 44100
FRAME = 4  # 16-bit stereo

# name: (description, render options)
SIGNALS = {
    "slow-100x100": ("slow sweep, 100 steps x 100 ms",
                     ["--speed", "slow", "--steps", "100", "--step-ms", "100"]),
    "slow-40x250": ("slow sweep, 40 steps x 250 ms",
                    ["--speed", "slow", "--steps", "40", "--step-ms", "250"]),
    "programmed-100x100": ("programmed sweep, 100 steps x 100 ms",
                           ["--speed", "programmed", "--steps", "100", "--total-ms", "10000"]),
}

# The heaviest compiles of the project: the Qt window, the engine, the
# benchmarks.
HEAVY_TARGETS = ["zarvotone", "engine_bench", "playback_bench", "soak", "output_latency"]
HEAVY_SOURCES = re.compile(
    r" -c \S*(main_window|programmed_sweep_dialog|engine_bench|playback_bench|soak|output_latency|generator|pulse_device)\.cpp(\s|$)")

# The recorder: the default sink's monitor, short reads, the files' format.
PAREC = ["parec", "--device=zv.monitor", "--latency-msec=20", "--format=s16le", "--rate=44100",
         "--channels=2", "--raw"]


def fail(text):
    print(f"gapless_under_load: {text}", file=sys.stderr)
    sys.exit(2)


# --- the reference file ------------------------------------------------------

def wave_data(path):
    """The data chunk of a 16-bit stereo 44100 Hz PCM WAVE file."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF WAVE file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], struct.unpack_from("<I", blob, pos + 4)[0]
        body = blob[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    if fmt[0] != 1 or fmt[1] != 2 or fmt[2] != RATE or fmt[5] != 16:
        raise ValueError(f"{path}: not 16-bit stereo {RATE} Hz PCM: {fmt}")
    return data[:len(data) - len(data) % FRAME]


# --- comparing a recording with the reference ---------------------------------

NOT_ZERO = re.compile(rb"[^\x00]")


def first_sound(blob, start=0):
    """Byte offset of the first frame at or after byte offset `start` (a
    frame boundary) that is not silent, or -1."""
    found = NOT_ZERO.search(blob, start)
    if found is None:
        return -1
    return found.start() - found.start() % FRAME


def silent_run(blob, start):
    """Frames of silence in `blob` from byte offset `start` on."""
    end = first_sound(blob, start)
    if end < 0:
        end = len(blob)
    return (end - start) // FRAME


def find_aligned(haystack, needle, near):
    """The frame-aligned byte offset of `needle` in `haystack` nearest to
    byte offset `near`, or -1."""
    best = -1
    pos = haystack.find(needle)
    while pos >= 0:
        if pos % FRAME == 0 and (best < 0 or abs(pos - near) < abs(best - near)):
            best = pos
        if pos > near and best >= 0 and pos - near > abs(best - near):
            break
        pos = haystack.find(needle, pos + 1)
    return best


def first_difference(a, b):
    """Byte offset of the first frame where a and b differ (over the shorter)."""
    n = min(len(a), len(b))
    if a[:n] == b[:n]:
        return n
    lo, hi = 0, n  # a[:lo] == b[:lo]; they differ within [lo, hi)
    while hi - lo > 4096:
        mid = (lo + hi) // 2
        mid -= mid % FRAME
        if a[lo:mid] == b[lo:mid]:
            lo = mid
        else:
            hi = mid
    while a[lo:lo + FRAME] == b[lo:lo + FRAME]:
        lo += FRAME
    return lo


WINDOW = 1024 * FRAME  # what is looked for to tell where the signal resumes


def walk_gaps(heard, reference):
    """Follows the recording past stretches of silence that stand where the
    signal should go on. Returns (gaps, end): gaps as (byte offset in the
    reference, frames, how), how being "inserted" (the signal resumes where
    it stopped) or "replacing the signal" (it resumes as many samples later);
    end is the byte offset in the reference of the first difference that is
    no such gap, or None when the rest matches."""
    gaps = []
    pos, shift = 0, 0  # heard[i + shift] should equal reference[i] from pos on
    while True:
        d = pos + first_difference(heard[pos + shift:], reference[pos:])
        if d >= len(reference):
            if len(heard) - shift < len(reference):
                return gaps, len(heard) - shift
            return gaps, None
        silence = silent_run(heard, d + shift)
        resume = d + shift + silence * FRAME
        if silence == 0 or resume >= len(heard):
            return gaps, d
        skipped = d + silence * FRAME
        after = min(WINDOW, len(reference) - skipped)
        if after <= 0 or heard[resume:resume + after] == reference[skipped:skipped + after]:
            gaps.append((d, silence, "replacing the signal"))
            pos = min(skipped, len(reference))
        elif heard[resume:resume + min(WINDOW, len(reference) - d)] == reference[d:d + WINDOW]:
            gaps.append((d, silence, "inserted"))
            pos, shift = d, shift + silence * FRAME
        else:
            return gaps, d


def compare(recording, reference):
    """(verdict, detail): verdict is exact, gap, repeat, other or truncated;
    detail says where, in seconds of the signal."""
    ref_first = first_sound(reference)
    rec_first = first_sound(recording)
    if rec_first < 0:
        return "other", "nothing was heard"
    offset = rec_first - ref_first
    if offset < 0:
        return "other", "sound before the signal could have started"
    heard = recording[offset:]
    d = first_difference(heard, reference)
    at = f"at {d / FRAME / RATE:.3f} s"
    if d >= len(reference):
        tail = first_sound(heard, len(reference))
        if tail < 0:
            return "exact", ""
        return "other", f"sound after the end, {(tail - len(reference)) / FRAME / RATE:.3f} s after it"
    if d >= len(heard):
        return "truncated", f"{at}: the recording ends (raise the tail time?)"
    lost = (len(reference) - d) // FRAME
    silence = silent_run(heard, d)
    if d + silence * FRAME >= len(heard):
        return "truncated", f"{at}: silence to the end, {lost} frames ({lost / RATE * 1000:.0f} ms) missing"
    if silence > 0:
        gaps, end = walk_gaps(heard, reference)
        if not gaps:
            return "gap", f"{at}: {silence} frames ({silence / RATE * 1000:.1f} ms) of silence, then a different signal"
        text = ", ".join(f"{frames} frames ({frames / RATE * 1000:.1f} ms) {how} at {where / FRAME / RATE:.3f} s"
                         for where, frames, how in gaps)
        rest = "the rest exact" if end is None else f"then another difference at {end / FRAME / RATE:.3f} s"
        return "gap", f"{at}: {len(gaps)} gap(s) of silence: {text}; {rest}"
    where = find_aligned(reference, heard[d:d + WINDOW], d)
    if 0 <= where < d:
        back = (d - where) // FRAME
        return "repeat", f"{at}: goes on from {back} frames ({back / RATE * 1000:.1f} ms) earlier"
    if where > d:
        ahead = (where - d) // FRAME
        return "other", f"{at}: {ahead} frames ({ahead / RATE * 1000:.1f} ms) dropped"
    return "other", f"{at}: different samples"


# --- the load ------------------------------------------------------------------

class Load:
    """A loop of parallel compiles in its own process group."""

    def __init__(self, build_dir, scratch):
        self.scratch = scratch
        self.log = os.path.join(scratch, "results")
        try:
            commands = compile_commands(build_dir, HEAVY_TARGETS, scratch, HEAVY_SOURCES.search)
        except ValueError as e:
            fail(str(e))
        self.count = len(commands)
        self.jobs = 2 * os.cpu_count()
        # Each compile appends its exit status, so that a load that only
        # fails at once is seen.
        with open(os.path.join(scratch, "commands"), "w") as f:
            for c in commands:
                f.write(f"{c} >/dev/null 2>&1; echo $? >>{shlex.quote(self.log)}\n")
        self.proc = subprocess.Popen(
            ["bash", "-c",
             'while :; do tr "\\n" "\\0" <"$1/commands" | xargs -0 -P "$2" -I{} sh -c "{}" || true; done',
             "load", scratch, str(self.jobs)],
            cwd=build_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def compiles(self):
        """(succeeded, failed) so far."""
        try:
            with open(self.log) as f:
                codes = f.read().split()
        except OSError:
            return 0, 0
        ok = sum(1 for c in codes if c == "0")
        return ok, len(codes) - ok

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


# --- one play, recorded ----------------------------------------------------------

class RunResult:
    def __init__(self, verdict, detail, cpu, wall):
        self.verdict, self.detail, self.cpu, self.wall = verdict, detail, cpu, wall


def play_recorded(command, env, raw_path, expected_s, tail_s):
    """Plays `command` while recording the sink's monitor into raw_path;
    (exit code, stderr text, cpu s, wall s), the exit code None on timeout."""
    with open(raw_path, "wb") as raw:
        recorder = subprocess.Popen(PAREC, env=env, stdout=raw, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL)
    try:
        # Samples flowing: the recorder is connected and nothing played from
        # now on is missed.
        deadline = time.monotonic() + 5
        while os.path.getsize(raw_path) < 64 * FRAME:
            if recorder.poll() is not None or time.monotonic() > deadline:
                return -1, "the recorder did not start", 0.0, 0.0
            time.sleep(0.01)
        with tempfile.TemporaryFile() as errors:
            started = time.monotonic()
            player = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=errors,
                                      stdin=subprocess.DEVNULL)
            limit = started + 3 * expected_s + 15
            code = None
            while True:
                pid, status, usage = os.wait4(player.pid, os.WNOHANG)
                if pid:
                    code = os.waitstatus_to_exitcode(status)
                    player.returncode = code
                    break
                if time.monotonic() > limit:
                    player.kill()
                    _, _, usage = os.wait4(player.pid, 0)
                    player.returncode = -9
                    break
                time.sleep(0.02)
            wall = time.monotonic() - started
            errors.seek(0)
            text = errors.read().decode(errors="replace").strip()
        time.sleep(tail_s)
        return code, text, usage.ru_utime + usage.ru_stime, wall
    finally:
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(timeout=5)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.wait()


def run_once(command, env, raw_path, reference, tail_s):
    expected = len(reference) / FRAME / RATE
    code, errors, cpu, wall = play_recorded(command, env, raw_path, expected, tail_s)
    if code is None:
        return RunResult("other", "the player did not end in time", cpu, wall)
    if code != 0:
        first = errors.splitlines()[0] if errors else ""
        return RunResult("other", f"the player exited with {code}: {first}", cpu, wall)
    with open(raw_path, "rb") as f:
        recording = f.read()
    recording = recording[:len(recording) - len(recording) % FRAME]
    verdict, detail = compare(recording, reference)
    return RunResult(verdict, detail, cpu, wall)


# --- servers ---------------------------------------------------------------------

SERVER_SCRIPTS = {"pulse": "pulse-server.sh", "pipewire": "pipewire-server.sh"}


def server_script(kind, action, folder):
    return subprocess.run(["bash", os.path.join(SCRIPTS, SERVER_SCRIPTS[kind]), action, folder],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


# --- report ----------------------------------------------------------------------

VERDICTS = ["exact", "gap", "repeat", "other", "truncated"]


def print_table(title, results):
    print(title)
    print(f"  {'player':<7} {'runs':>4} {'exact':>5} {'gaps':>5} {'repeats':>7} {'other':>5} {'truncated':>9}"
          f" {'cpu median s':>12} {'cpu % of play':>13}")
    for name in ("ours", "paplay"):
        runs = results[name]
        if not runs:
            continue
        counts = {v: sum(1 for r in runs if r.verdict == v) for v in VERDICTS}
        cpu = statistics.median(r.cpu for r in runs)
        share = statistics.median(100 * r.cpu / r.wall for r in runs if r.wall > 0)
        print(f"  {name:<7} {len(runs):>4} {counts['exact']:>5} {counts['gap']:>5} {counts['repeat']:>7}"
              f" {counts['other']:>5} {counts['truncated']:>9} {cpu:>12.3f} {share:>13.2f}")
    pairs = len(results["ours"])
    for i in range(pairs):
        ours = results["ours"][i]
        theirs = results["paplay"][i] if i < len(results["paplay"]) else None
        for name, r, other in (("ours", ours, theirs), ("paplay", theirs, ours)):
            if r is None or r.verdict == "exact":
                continue
            pair = "" if other is None else (
                "; the other player of the pair: exact" if other.verdict == "exact"
                else f"; the other player of the pair: {other.verdict} too")
            print(f"    run {i + 1:>2} {name}: {r.verdict} {r.detail}{pair}")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=20, help="plays of each player per signal (default 20)")
    parser.add_argument("--server", choices=["pulse", "pipewire", "both"], default="both")
    parser.add_argument("--no-load", action="store_true", help="no compiles beside the runs")
    parser.add_argument("--signal", action="append", dest="signals", choices=sorted(SIGNALS),
                        help="a signal to play (repeatable; default all)")
    parser.add_argument("--tail", type=float, default=0.5,
                        help="seconds the recording goes on after a player ends (default 0.5)")
    parser.add_argument("--work", help="folder for servers, files and recordings (default: a fresh one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (the recordings of failures)")
    args = parser.parse_args()
    if args.runs < 1:
        fail("--runs must be at least 1")

    build_dir = os.path.abspath(args.build_dir)
    tool = os.path.join(build_dir, "bin", "zarvotone-render")
    if not os.access(tool, os.X_OK):
        fail(f"{tool} is not built")
    for program in ("parec", "paplay"):
        if shutil.which(program) is None:
            fail(f"{program} is not installed")
    servers = ["pulse", "pipewire"] if args.server == "both" else [args.server]
    signals = args.signals or list(SIGNALS)

    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="zv-gapless.")
    load = None
    status = 0
    began = time.monotonic()
    try:
        references = {}
        for name in signals:
            path = os.path.join(work, f"{name}.wav")
            out = subprocess.run([tool, *SIGNALS[name][1], path], capture_output=True, text=True)
            if out.returncode != 0:
                fail(f"saving {name} failed: {out.stderr.strip()}")
            references[name] = (path, wave_data(path))

        if not args.no_load:
            scratch = os.path.join(work, "load")
            os.makedirs(scratch, exist_ok=True)
            load = Load(build_dir, scratch)
            print(f"load: {load.count} compiles of the heaviest sources, {load.jobs} at a time, in a loop")
        else:
            print("load: none")
        print(f"{args.runs} runs of each player per signal; "
              f"recorder: {' '.join(PAREC)}; tail {args.tail} s\n", flush=True)

        for kind in servers:
            folder = os.path.join(work, kind)
            started = server_script(kind, "start", folder)
            if started.returncode != 0:
                print(f"gapless_under_load: the {kind} server did not start: {started.stderr.strip()}",
                      file=sys.stderr)
                status = 2
                continue
            env = dict(os.environ, PULSE_SERVER=f"unix:{folder}/native")
            env.pop("PULSE_SINK", None)
            try:
                for name in signals:
                    path, reference = references[name]
                    ours_cmd = [tool, *SIGNALS[name][1], "--play"]
                    theirs_cmd = ["paplay", path]
                    results = {"ours": [], "paplay": []}
                    loadavg = open("/proc/loadavg").read().split()[:3]
                    t0 = time.monotonic()
                    for i in range(args.runs):
                        for player, command in (("ours", ours_cmd), ("paplay", theirs_cmd)):
                            raw = os.path.join(work, f"{kind}-{name}-{i + 1:02d}-{player}.raw")
                            r = run_once(command, env, raw, reference, args.tail)
                            results[player].append(r)
                            if r.verdict == "exact":
                                os.remove(raw)
                            else:
                                print(f"  [{kind} {name} run {i + 1} {player}: {r.verdict} {r.detail}]",
                                      flush=True)
                    took = time.monotonic() - t0
                    compiles = ""
                    if load:
                        ok, bad = load.compiles()
                        compiles = f", {ok} compiles done so far ({bad} failed)"
                    title = (f"{kind}: {SIGNALS[name][0]} ({len(reference) / FRAME / RATE:.1f} s), "
                             f"{'under load' if load else 'quiet'}, load average at start "
                             f"{' '.join(loadavg)}, {took:.0f} s{compiles}")
                    print_table(title, results)
                    if any(r.verdict != "exact" for r in results["ours"]):
                        status = max(status, 1)
            finally:
                server_script(kind, "stop", folder)
    finally:
        if load:
            load.stop()
            ok, bad = load.compiles()
            print(f"load: {ok} compiles succeeded, {bad} failed")
        print(f"total {time.monotonic() - began:.0f} s")
        if args.keep or args.work:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
