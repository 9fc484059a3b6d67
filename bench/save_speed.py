#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-process save timings and peak memory of zarvotone-render.

Usage: python3 bench/save_speed.py BUILD_DIR [--rounds N] [--big-rounds N]
                                             [--mem-rounds N] [--long-slow]
                                             [--under-load] [--load-jobs N]
                                             [--tmp DIR]

Speed: three cases, side by side in one run. In each round of a case its
three commands run once each, in an order that rotates from round to round,
and each is timed as a whole process (start to exit, wall clock). The medians
over all rounds are compared.

  slow 44.1k s16   (--rounds, default 15)
    render       zarvotone-render --speed slow OUT.wav   (45 s, 180 steps)
    zero_writer  zero_writer OUT.wav   (same bytes and writes, no synthesis)
    sox          sox -D -n -r 44100 -c 2 -b 16 OUT.wav synth 45 sine 300:3000
    Targets: sox / render >= 12, render / zero_writer <= 2.

  tone 96k s24     (--big-rounds, default 7)
    render       zarvotone-render --speed none --f1 1000 --seconds 600
                   --rate 96000 --format s24 OUT.wav   (a 345.6 MB file)
    zero_writer  the same header, blocks of 1.3 s (124800 frames), last
                 block and trailer
    sox          sox -D -n -r 96000 -c 2 -b 24 OUT.wav synth 600 sine 1000

  slow 48k f32     (--rounds)
    render       zarvotone-render --speed slow --rate 48000 --format f32 OUT.wav
    zero_writer  the same header, 180 blocks of 250 ms (12000 frames), trailer
    sox          sox -D -n -r 48000 -c 2 -e floating-point -b 32 OUT.wav
                   synth 45 sine 300:3000
    Targets of both: sox / render >= 5, render / zero_writer <= 1.5.

  The zero writer's header and trailer are those of the file the render
  wrote in its untimed first run (found by walking its chunks, RIFF or
  RF64); its blocks are the size of the render's most frequent large write
  as strace sees it, or without strace the engine's by the rules (a tone's
  1.3 s buffer, a sweep's step). A render tool without --rate and --format leaves the
  render out of the two new cases (sox and the zero writer, with the sizes
  a 24-bit or float WAVE_FORMAT_EXTENSIBLE file has, still run).

  --under-load times every case twice: on the machine as it is, then beside
  a loop of parallel compiles (--load-jobs at a time, default 6) of the
  window's sources with BUILD_DIR's own commands, into the scratch folder,
  as scripts/test-under-load.sh loads the machine; both tables are printed.

Memory: the peak resident set of one zarvotone-render process (ru_maxrss from
wait4, read by the peak_rss helper built beside zero_writer) for a sweep of 20
steps and the same sweep in 20000 steps; the difference must stay within
+-1 MiB. With --rate and --format, the same at 48 kHz float, 96 kHz 24-bit
and 192 kHz float, and a fixed tone of 10 s against 600 s at each. --long-slow
adds a slow sweep of 20000 x 250 ms steps (an 882 MB file) against 20 x 250 ms.

Output files go to a fresh folder under /tmp (or --tmp) that is removed at the
end. Each target prints PASS or MISS; the exit status is 0 unless a command
failed or could not be found.
"""

import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import struct
import sys
import tempfile
import time

from compile_load import compile_commands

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


BYTES_PER_FRAME = {"s16": 4, "s24": 6, "f32": 8}
# What precedes the samples of a file as the WAVE readers expect it: RIFF
# header, "fmt " (16 bytes of PCM; 40 of WAVE_FORMAT_EXTENSIBLE), a "fact"
# chunk for float, the "data" header. The LIST/INFO chunk follows them.
EXPECTED_HEADER = {"s16": 44, "s24": 68, "f32": 80}
INFO_BYTES = 62


def data_layout(path):
    """(header bytes, data bytes, trailer bytes) of a RIFF or RF64 WAVE file."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
            raise CommandFailed(f"{path} is not a WAVE file")
        ds64_data = None
        offset = 12
        while offset + 8 <= size:
            f.seek(offset)
            cid, csize = struct.unpack("<4sI", f.read(8))
            if cid == b"ds64":
                ds64_data = struct.unpack("<QQ", f.read(16))[1]
            if cid == b"data":
                data = ds64_data if csize == 0xFFFFFFFF and ds64_data is not None else csize
                return offset + 8, data, size - offset - 8 - data
            offset += 8 + csize + (csize & 1)
    raise CommandFailed(f"{path} has no data chunk")


def traced_block(argv, out):
    """The size of the render's most frequent large write, as strace sees it; None without strace."""
    strace = shutil.which("strace")
    if not strace:
        return None
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([strace, "-f", "-e", "trace=write,pwrite64", "-o", "/dev/stderr"] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       errors="replace")
    if r.returncode != 0:
        return None
    sizes = {}
    for line in r.stderr.splitlines():
        # pid write(fd, "...", count) = written, or pid pwrite64(fd, "...", count, offset) = written
        if " write(" not in line and " pwrite64(" not in line:
            continue
        fd = line.split("(", 1)[1].split(",", 1)[0]
        written = line.rsplit("=", 1)[-1].strip()
        if fd in ("1", "2") or not written.isdigit() or int(written) < 4096:
            continue
        sizes[int(written)] = sizes.get(int(written), 0) + 1
    return max(sizes, key=sizes.get) if sizes else None


def run_case(case, work, rounds):
    """Times one case's commands in rotating rounds; returns {name: median s}."""
    out = os.path.join(work, "out.wav")
    commands = case["commands"](out)

    # One untimed run each: page cache, binaries and the file system warmed
    # alike, and the sizes checked.
    sizes = {}
    for name in list(commands):
        run_timed(commands[name], out)
        sizes[name] = os.path.getsize(out)
        if name == "render" and case.get("pieces"):
            # The floor writes what this render wrote, in the engine's blocks.
            header, data, trailer = data_layout(out)
            traced = traced_block(commands["render"], out)
            commands["zero_writer"] = case["zero_writer"](out, header, data, trailer, traced)
            block = commands["zero_writer"][commands["zero_writer"].index("--block") + 1]
            print(f"  the floor's blocks: {block} bytes ({'as strace saw the render write' if traced else 'by the rules'})")
            run_timed(commands["zero_writer"], out)
            sizes["zero_writer"] = os.path.getsize(out)
    expected = case.get("bytes") or sizes.get("render")
    for name, size in sizes.items():
        note = "" if name == "sox" or expected is None or size == expected else f" (expected {expected})"
        print(f"  {name:<12} writes {size} bytes{note}")
        if note:
            raise CommandFailed(f"{name} wrote {size} bytes, not {expected}")

    names = list(commands)
    times = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(run_timed(commands[name], out))
    os.unlink(out)

    print(f"  wall time per process, {rounds} rounds (median, min, max):")
    medians = {}
    for name in names:
        t = times[name]
        medians[name] = statistics.median(t)
        print(f"  {name:<12} {medians[name] * 1000:9.2f} ms   {min(t) * 1000:9.2f} ms   {max(t) * 1000:9.2f} ms")
    return medians


def ratios(case, medians):
    """The case's two ratios against their targets, as printable lines."""
    sox_target, floor_target = case["targets"]
    lines = []
    if "sox" in medians and "render" in medians:
        ratio = medians["sox"] / medians["render"]
        lines.append(f"sox / render         = {ratio:6.2f}   (target >= {sox_target})  {verdict(ratio >= sox_target)}")
    elif "render" not in medians:
        lines.append("sox / render         : the render tool has no --rate/--format yet, not measured")
    else:
        lines.append("sox / render         : sox not found, not measured")
    if "render" in medians:
        ratio = medians["render"] / medians["zero_writer"]
        lines.append(f"render / zero_writer = {ratio:6.2f}   (target <= {floor_target})  "
                     f"{verdict(ratio <= floor_target)}")
    return lines


def speed_cases(render, zero_writer, sox, has_formats):
    """The three cases: today's 44.1 kHz slow sweep, and the two of other rates and formats."""

    def pieces_floor(block_frames, fmt):
        def floor(out, header, data, trailer, block=None):
            block = block or block_frames * BYTES_PER_FRAME[fmt]
            return [zero_writer, "--header", str(header), "--block", str(block), "--blocks", str(data // block),
                    "--last", str(data % block), "--trailer", str(trailer), out]
        return floor

    def planned_floor(block_frames, frames, fmt):
        """The floor with the sizes the file will have, for a render tool that cannot write it yet."""
        data = frames * BYTES_PER_FRAME[fmt]
        return pieces_floor(block_frames, fmt)("{out}", EXPECTED_HEADER[fmt], data, INFO_BYTES)

    def case(name, render_args, sox_args, block_frames, frames, fmt):
        def commands(out):
            c = {}
            if has_formats:
                c["render"] = [render] + render_args + [out]
            else:
                c["zero_writer"] = [out if a == "{out}" else a for a in planned_floor(block_frames, frames, fmt)]
            if sox:
                c["sox"] = [sox, "-D", "-n"] + sox_args[0] + [out] + sox_args[1]
            return c
        return {"name": name, "commands": commands, "pieces": has_formats,
                "zero_writer": pieces_floor(block_frames, fmt), "targets": (5, 1.5)}

    def slow44(out):
        c = {"render": [render, "--speed", "slow", out], "zero_writer": [zero_writer, out]}
        if sox:
            c["sox"] = [sox, "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", out, "synth", "45", "sine", "300:3000"]
        return c

    return [
        {"name": "slow sweep, 44100 Hz 16-bit", "commands": slow44, "bytes": SLOW_SWEEP_BYTES,
         "targets": (12, 2), "big": False},
        dict(case("1 kHz tone 600 s, 96000 Hz 24-bit",
                  ["--speed", "none", "--f1", "1000", "--seconds", "600", "--rate", "96000", "--format", "s24"],
                  (["-r", "96000", "-c", "2", "-b", "24"], ["synth", "600", "sine", "1000"]),
                  13 * 96000 // 10, 600 * 96000, "s24"), big=True),
        dict(case("slow sweep, 48000 Hz float",
                  ["--speed", "slow", "--rate", "48000", "--format", "f32"],
                  (["-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32"], ["synth", "45", "sine", "300:3000"]),
                  250 * 48000 // 1000, 180 * (250 * 48000 // 1000), "f32"), big=False),
    ]


def measure_speed(cases, work, rounds, big_rounds, title):
    print(f"\n== Save speed, {title} ==")
    results = []
    for case in cases:
        n = big_rounds if case["big"] else rounds
        print(f"\n{case['name']}:")
        medians = run_case(case, work, n)
        lines = ratios(case, medians)
        for line in lines:
            print(f"  {line}")
        results.append((case["name"], lines))
    return results


class Load:
    """A loop of parallel compiles of the window's sources, in its own process group."""

    def __init__(self, build_dir, scratch, jobs):
        try:
            commands = compile_commands(build_dir, ["zarvotone"], scratch, lambda line: True)
        except ValueError as e:
            raise CommandFailed(str(e)) from e
        self.count = len(commands)
        self.jobs = jobs
        with open(os.path.join(scratch, "commands"), "w") as f:
            for c in commands:
                f.write(f"{c} >/dev/null 2>&1\n")
        self.proc = subprocess.Popen(
            ["bash", "-c",
             'while :; do tr "\\n" "\\0" <"$1/commands" | xargs -0 -P "$2" -I{} sh -c "{}" || true; done',
             "load", scratch, str(jobs)],
            cwd=build_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        time.sleep(2)  # the first compiles under way

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


def measure_memory(render, peak_rss, work, mem_rounds, long_slow, has_formats):
    out = os.path.join(work, "mem.wav")
    pairs = [
        ("programmed 45000 ms",
         [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20", out],
         [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20000", out], mem_rounds),
    ]
    if has_formats:
        # Every rate's buffers are of their own size: flat in the length at each.
        for rate, fmt in (("48000", "f32"), ("96000", "s24"), ("192000", "f32")):
            chosen = ["--rate", rate, "--format", fmt]
            pairs.append((f"programmed 45000 ms, {rate} Hz {fmt}",
                          [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20"] + chosen + [out],
                          [render, "--speed", "programmed", "--total-ms", "45000", "--steps", "20000"] + chosen
                          + [out], mem_rounds))
            pairs.append((f"1 kHz tone 60 s vs 600 s, {rate} Hz {fmt}",
                          [render, "--speed", "none", "--f1", "1000", "--seconds", "60"] + chosen + [out],
                          [render, "--speed", "none", "--f1", "1000", "--seconds", "600"] + chosen + [out], 1))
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
        if label.startswith("programmed 45000 ms,"):
            # The same length in 20 or 20000 steps: blocks of 1.3 s against
            # 2 ms, which a long save packs into the same batches. Only growth
            # with the number of steps counts against it.
            print(f"  {label}, {rounds} run(s) each: 20 steps {a:.0f} KiB, 20000 steps {b:.0f} KiB, "
                  f"growth {diff:+.0f} KiB   (target at most {MIB} KiB)  {verdict(diff <= MIB)}")
            continue
        print(f"  {label}, {rounds} run(s) each: short {a:.0f} KiB, long {b:.0f} KiB, "
              f"difference {diff:+.0f} KiB   (target within +-{MIB} KiB)  {verdict(abs(diff) <= MIB)}")
    if not has_formats:
        print("  the render tool has no --rate/--format yet: the other rates' memory not measured")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--big-rounds", type=int, default=7, help="rounds of the 600 s tone (default 7)")
    parser.add_argument("--under-load", action="store_true",
                        help="time the saves again beside a loop of parallel compiles")
    parser.add_argument("--load-jobs", type=int, default=min(6, os.cpu_count() or 1),
                        help="compiles at a time for --under-load (default 6)")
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
    helptext = subprocess.run([render, "--help"], capture_output=True, text=True).stdout
    has_formats = "--rate" in helptext and "--format" in helptext

    work = tempfile.mkdtemp(prefix="zv-save-speed-", dir=args.tmp)
    load = None
    try:
        print(f"Scratch folder {work}; {os.cpu_count()} CPUs")
        if not has_formats:
            print("The render tool has no --rate/--format: the new cases time sox and the zero writer only")
        cases = speed_cases(render, zero_writer, sox, has_formats)
        summary = [("quiet", measure_speed(cases, work, args.rounds, args.big_rounds, "the machine as it is"))]
        if args.under_load:
            scratch = os.path.join(work, "load")
            os.makedirs(scratch)
            load = Load(args.build_dir, scratch, args.load_jobs)
            title = (f"beside {load.jobs} parallel compiles of the window's {load.count} sources, "
                     f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
            summary.append(("under load", measure_speed(cases, work, args.rounds, args.big_rounds, title)))
            print(f"\nload average at the end {' '.join(open('/proc/loadavg').read().split()[:3])}")
            load.stop()
            load = None
        print("\n== Summary ==")
        for when, results in summary:
            for name, lines in results:
                for line in lines:
                    print(f"  {when:<10} {name:<34} {line}")
        measure_memory(render, peak_rss, work, args.mem_rounds, args.long_slow, has_formats)
    except CommandFailed as e:
        print(f"save_speed: {e}", file=sys.stderr)
        return 1
    finally:
        if load:
            load.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
