#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source, script and build file of ours carries the licence's SPDX line
# near its top (within the first three lines: after a #! line, before the
# rest). Lists the files without it and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
line='SPDX-License-Identifier: GPL-3.0-or-later'
missing=0
while IFS= read -r -d '' file; do
    case $file in
    *.cpp | *.h | *.in | */CMakeLists.txt | CMakeLists.txt | *.cmake | *.sh | *.py | *.supp | *.dict | \
        .ci/run | .clang-format | .clang-tidy) ;;
    *) continue ;;
    esac
    if ! head -n 3 "$file" | grep -qF "$line"; then
        echo "licence-check: no '$line' at the top of $file" >&2
        missing=$((missing + 1))
    fi
done < <(git ls-files -z)
if [ "$missing" -gt 0 ]; then
    echo "licence-check: $missing file(s) without the licence line" >&2
    exit 1
fi
echo "licence-check: every source, script and build file carries the licence line"
