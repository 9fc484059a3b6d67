#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""THD+N of tones saved by zarvotone-render in each sample format, sox's beside.

Usage: python3 bench/thdn.py BUILD_DIR [--seconds N] [--long] [--tmp DIR]

Saves a 997 Hz tone of N seconds (default 10) at 96000 Hz with

  zarvotone-render --speed none --f1 997 --left DB --seconds N
                   --rate 96000 --format FMT OUT.wav

and the same tone with sox (sox -D -n -r 96000 -c 2 -b 16|24 or
-e floating-point -b 32 OUT.wav synth N sine 997 [vol -26dB], no dither),
and judges each with the thdn analyser built beside the tool (a
four-parameter sine fit: what is left beside the tone over the signal, the
whole band, the worse channel). First `thdn --self-test` proves the analyser.

  0 dB   s16 <= -84 dB (the gain-scaled 16-bit tables), s24 <= -140, f32 <= -150
  -26 dB s24 <= -118

--long adds tones of 600 s in s24 and f32, their last 10 s judged, against
the 0 dB targets: the oscillator must hold its accuracy over ten minutes.
sox's rows have no target; they show what a common generator gives. A render
tool without --rate and --format gets sox's rows only. Prints PASS or MISS
per target; the exit status is 0 unless a command failed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

RATE = 96000
FREQ = 997
SOX_ENCODING = {"s16": ["-b", "16"], "s24": ["-b", "24"], "f32": ["-e", "floating-point", "-b", "32"]}
# (format, attenuation in dB, target in dB, length: short or long)
CASES = [
    ("s16", 0, -84, "short"),
    ("s24", 0, -140, "short"),
    ("f32", 0, -150, "short"),
    ("s24", 26, -118, "short"),
    ("s24", 0, -140, "long"),
    ("f32", 0, -150, "long"),
]
LONG_SECONDS = 600


class Failed(Exception):
    pass


def run(argv):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failed(f"{' '.join(argv)} exited with {r.returncode}: {r.stderr.strip()}")
    return r.stdout


def judge(thdn, path, skip):
    """(worst THD+N in dB, level in dBFS of channel 0) of the tone in path."""
    argv = [thdn, path, "--freq", str(FREQ)]
    if skip:
        argv += ["--skip", str(skip)]
    worst = level = None
    for line in run(argv).splitlines():
        words = line.split()
        if words[0] == "thdn_db":
            worst = float(words[1])
        elif words[:2] == ["channel", "0"]:
            level = float(words[words.index("level_dbfs") + 1])
    if worst is None:
        raise Failed(f"thdn printed no figure for {path}")
    return worst, level


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--long", action="store_true", help="also judge the last 10 s of 600 s tones")
    parser.add_argument("--tmp", default="/tmp", help="parent of the scratch folder (default /tmp)")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build_dir, "bin")
    render = os.path.join(bin_dir, "zarvotone-render")
    thdn = os.path.join(bin_dir, "thdn")
    for path in (render, thdn):
        if not os.access(path, os.X_OK):
            sys.exit(f"thdn.py: {path} is not built")
    sox = shutil.which("sox")
    helptext = subprocess.run([render, "--help"], capture_output=True, text=True).stdout
    has_formats = "--rate" in helptext and "--format" in helptext

    self_test = subprocess.run([thdn, "--self-test"], capture_output=True, text=True)
    print(self_test.stdout.rstrip())
    if self_test.returncode != 0:
        print("thdn.py: the analyser failed its self-test", file=sys.stderr)
        return 1
    if not has_formats:
        print("\nThe render tool has no --rate/--format yet: sox's rows only")

    work = tempfile.mkdtemp(prefix="zv-thdn-", dir=args.tmp)
    status = 0
    try:
        print(f"\n997 Hz at {RATE} Hz, THD+N of the worse channel (level of the tone in dBFS):")
        print(f"  {'format':<7} {'level':>6} {'length':>17} {'render dB':>10} {'(dBFS)':>9} {'sox dB':>8} {'(dBFS)':>9}"
              f"  target")
        for fmt, attenuation, target, kind in CASES:
            if kind == "long" and not args.long:
                continue
            seconds = LONG_SECONDS if kind == "long" else args.seconds
            skip = LONG_SECONDS - 10 if kind == "long" else 0
            row = {}
            if has_formats:
                out = os.path.join(work, "render.wav")
                run([render, "--speed", "none", "--f1", str(FREQ), "--left", str(attenuation), "--seconds",
                     str(seconds), "--rate", str(RATE), "--format", fmt, out])
                row["render"] = judge(thdn, out, skip)
                os.unlink(out)
            if sox:
                out = os.path.join(work, "sox.wav")
                gain = ["vol", f"-{attenuation}dB"] if attenuation else []
                run([sox, "-D", "-n", "-r", str(RATE), "-c", "2"] + SOX_ENCODING[fmt]
                    + [out, "synth", str(seconds), "sine", str(FREQ)] + gain)
                row["sox"] = judge(thdn, out, skip)
                os.unlink(out)

            def cell(name):
                if name not in row:
                    return f"{'-':>10} {'':>9}" if name == "render" else f"{'-':>8} {'':>9}"
                db, level = row[name]
                width = 10 if name == "render" else 8
                return f"{db:>{width}.2f} {f'({level:.2f})':>9}"

            length = f"{seconds:g} s" if kind == "short" else f"last 10 of {LONG_SECONDS} s"
            if "render" in row:
                verdict = "PASS" if row["render"][0] <= target else "MISS"
            else:
                verdict = "not measured"
            print(f"  {fmt:<7} {-attenuation:>4} dB {length:>17} {cell('render')} {cell('sox')}  <= {target}  {verdict}")
    except Failed as e:
        print(f"thdn.py: {e}", file=sys.stderr)
        status = 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
