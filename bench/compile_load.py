# SPDX-License-Identifier: GPL-3.0-or-later
"""The everyday load the benchmarks run beside: compiles of our own sources."""

import os
import shlex
import subprocess


def compile_commands(build_dir, targets, scratch, keep):
    """The compile commands ninja runs for `targets` in build_dir, each line
    that keep(line) accepts, writing its object and dependency files into
    scratch instead of the build. Raises ValueError when there are none."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", *targets], capture_output=True, text=True)
    if out.returncode != 0:
        raise ValueError(f"ninja -t commands failed in {build_dir}: {out.stderr.strip()}")
    commands = []
    for line in sorted(set(out.stdout.splitlines())):
        if not keep(line):
            continue
        words = shlex.split(line)
        if "-c" not in words or "-o" not in words:
            continue
        for i, word in enumerate(words[:-1]):
            if word == "-o":
                words[i + 1] = os.path.join(scratch, f"{len(commands)}.o")
            elif word == "-MF":
                words[i + 1] = os.path.join(scratch, f"{len(commands)}.d")
        commands.append(shlex.join(words))
    if not commands:
        raise ValueError(f"no compile commands of {' '.join(targets)} found in {build_dir}")
    return commands
