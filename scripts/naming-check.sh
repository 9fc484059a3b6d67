#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the names in our sources (src app tools tests bench fuzz) against
# the naming rules in .clang-tidy (readability-identifier-naming), with the
# compile commands of a build configured with CMAKE_EXPORT_COMPILE_COMMANDS
# (every preset turns it on; build-fuzz/ has them too). Each finding is
# printed once, then a count per folder; any finding fails the check.
#
#   naming-check.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ -f "$build/compile_commands.json" ] || {
    echo "naming-check: $build has no compile_commands.json (configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
    exit 2
}
command -v clang-tidy >/dev/null || { echo "naming-check: clang-tidy is missing (scripts/deps.sh installs it)" >&2; exit 2; }

ours="^$root/(src|app|tools|tests|bench|fuzz)/"
out=$(mktemp -d "${TMPDIR:-/tmp}/zv-naming.XXXXXX")
trap 'rm -rf "$out"' EXIT

# Our translation units in the build, each once (moc's are the build's own).
python3 - "$build/compile_commands.json" "$ours" >"$out/units" <<'PY'
import json, os, re, sys
commands, ours = sys.argv[1], re.compile(sys.argv[2])
units = set()
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if ours.match(path):
        units.add(path)
print("\n".join(sorted(units)))
PY
[ -s "$out/units" ] || { echo "naming-check: no source of ours in $build/compile_commands.json" >&2; exit 2; }

# One clang-tidy per unit, a core each. The headers of ours that a unit
# includes are checked with it, so a header's findings repeat and are merged.
# The build's -Werror is lifted: the compiler's warnings are not this check's.
status=0
tr '\n' '\0' <"$out/units" | xargs -0 -P "$(nproc)" -n 1 \
    sh -c 'clang-tidy -p "$1" --quiet --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option \
        --header-filter="$2" "$4" >"$3/$(echo "$4" | md5sum | cut -c1-16).log" 2>&1' \
    tidy "$build" "$ours" "$out" || status=$?
cat "$out"/*.log >"$out/all"
if grep -q ': error: ' "$out/all"; then
    echo "naming-check: clang-tidy could not read every source:" >&2
    grep -A3 ': error: ' "$out/all" | head -n 40 >&2
    exit 2
fi
[ "$status" -eq 0 ] || { echo "naming-check: clang-tidy failed (status $status)" >&2; tail -n 20 "$out/all" >&2; exit 2; }

# Each finding once, its path made plain (a header may be reached through ..).
python3 - "$out/all" "$root" "$(wc -l <"$out/units")" <<'PY'
import collections, os, re, sys

log, root, units = sys.argv[1], sys.argv[2], sys.argv[3]
finding = re.compile(r"^(/[^:]+):(\d+):(\d+): warning: (.*) \[readability-identifier-naming\]$")
found = set()
for line in open(log, errors="replace"):
    m = finding.match(line.rstrip("\n"))
    if m:
        path = os.path.relpath(os.path.normpath(m.group(1)), root)
        found.add((path, int(m.group(2)), int(m.group(3)), m.group(4)))
if not found:
    print("naming-check: %s sources, every name follows .clang-tidy" % units)
    sys.exit(0)
for path, line, column, text in sorted(found):
    print("%s:%d:%d: %s" % (path, line, column, text))
print("naming-check: %d names break .clang-tidy's rules, by folder:" % len(found))
folders = collections.Counter(os.path.dirname(path) for path, _, _, _ in found)
for folder, count in folders.most_common():
    print("%7d %s" % (count, folder))
sys.exit(1)
PY
