#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that every test of a build carries exactly one tier label (unit, ui,
# sound, desktop, package, load), so that running the tiers one after another runs
# every test once. Needs the build's test programs (gtest_discover_tests lists
# their tests when they are built).
#
#   check-test-labels.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/CTestTestfile.cmake" ] || { echo "check-test-labels: no ctest build in $build" >&2; exit 2; }

list=$(mktemp "${TMPDIR:-/tmp}/zv-labels.XXXXXX")
trap 'rm -f "$list"' EXIT
ctest --test-dir "$build" --show-only=json-v1 >"$list"
python3 - "$list" <<'PY'
import json, sys

tiers = ("unit", "ui", "sound", "desktop", "package", "load")
tests = json.load(open(sys.argv[1]))["tests"]
if not tests:
    sys.exit("check-test-labels: no tests listed")
counts = dict.fromkeys(tiers, 0)
bad = []
for test in tests:
    labels = []
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels = prop["value"]
    found = [label for label in labels if label in tiers]
    if len(found) == 1:
        counts[found[0]] += 1
    else:
        bad.append("  %s: %s" % (test["name"], ", ".join(labels) or "no label"))
if bad:
    print("check-test-labels: %d of %d tests lack exactly one tier label:" % (len(bad), len(tests)), file=sys.stderr)
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
print("check-test-labels: %d tests, each in one tier: %s"
      % (len(tests), ", ".join("%d %s" % (counts[t], t) for t in tiers)))
PY
