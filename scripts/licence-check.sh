#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source, script and build file of ours carries the licence's SPDX line
# near its top (within the first three lines: after a #! line, before the
# rest). Lists the files without it and fails when there are any (status 1).
#
# In a git checkout the files are those git tracks. Without git, or in a tree
# that is no checkout of its own (a source tarball, a copy without .git), they
# are every file of the tree but what the top .gitignore leaves out, the same
# set for a clean tree. When the files cannot be listed, or none is found, the
# check fails (status 2): a check that cannot look passes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
line='SPDX-License-Identifier: GPL-3.0-or-later'

cannot() {
    echo "licence-check: cannot check: $*" >&2
    exit 2
}

list=$(mktemp)
trap 'rm -f "$list"' EXIT

# True when git is installed and this tree is the top of a work tree of its own
# (not a copy lying inside some other checkout).
in_git_checkout() {
    local top
    command -v git >/dev/null 2>&1 || return 1
    top=$(git rev-parse --show-toplevel 2>/dev/null) || return 1
    [ "$(cd "$top" && pwd -P)" = "$root" ]
}

# The tree's files, less what .gitignore leaves out, NUL-separated as git
# ls-files gives them. Only the forms of pattern our .gitignore uses are
# followed (a name or a glob, with a leading / for the top only and a trailing
# / for folders only); anything else stops the check rather than guess.
list_without_git() {
    local ignore=(-path ./.git)
    local pattern match
    if [ -f .gitignore ]; then
        while IFS= read -r pattern || [ -n "$pattern" ]; do
            case $pattern in
            '' | '#'*) continue ;;
            '!'* | *'\'* | *'**'*) cannot ".gitignore pattern '$pattern' is not one this script follows" ;;
            esac
            match=()
            case $pattern in
            */)
                match=(-type d)
                pattern=${pattern%/}
                ;;
            esac
            case $pattern in
            /*) match+=(-path "./${pattern#/}") ;;
            */*) cannot ".gitignore pattern '$pattern' is not one this script follows" ;;
            *) match+=(-name "$pattern") ;;
            esac
            ignore+=(-o '(' "${match[@]}" ')')
        done <.gitignore
    fi
    find . '(' "${ignore[@]}" ')' -prune -o '(' -type f -o -type l ')' -printf '%P\0' >"$list" ||
        cannot "find could not list the files of $root"
    local nested
    nested=$(grep -z '/\.gitignore$' "$list" | tr '\0' ' ') || true
    [ -z "$nested" ] || cannot "a .gitignore below the top is not followed: $nested"
}

if in_git_checkout; then
    git ls-files -z >"$list" || cannot "git ls-files failed in $root"
    listed_by='git ls-files'
else
    list_without_git
    listed_by='find, as this is no git checkout'
fi

checked=0
missing=0
while IFS= read -r -d '' file; do
    case $file in
    *.cpp | *.h | *.in | */CMakeLists.txt | CMakeLists.txt | *.cmake | *.sh | *.py | *.supp | *.dict | \
        .ci/run | .clang-format | .clang-tidy) ;;
    *) continue ;;
    esac
    checked=$((checked + 1))
    if ! head -n 3 "$file" | grep -qF "$line"; then
        echo "licence-check: no '$line' at the top of $file" >&2
        missing=$((missing + 1))
    fi
done <"$list"
[ "$checked" -gt 0 ] || cannot "no source, script or build file found in $root (listed by $listed_by)"
if [ "$missing" -gt 0 ]; then
    echo "licence-check: $missing of $checked file(s) without the licence line" >&2
    exit 1
fi
echo "licence-check: every source, script and build file carries the licence line" \
    "($checked files, listed by $listed_by)"
