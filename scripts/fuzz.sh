#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/, replays the regression
# inputs, then fuzzes both harnesses side by side.
#
#   scripts/fuzz.sh [SECONDS [RUNS]]
#
# Each harness runs for SECONDS (default 45), or until RUNS executions when
# given, starting from its seed corpus and from what earlier runs found
# (build-fuzz/grown/NAME). Any crash, leak, sanitizer report, time-out (2 s)
# or memory overrun (256 MB resident, any single allocation of 1 MB or more)
# fails the script; the input is left in build-fuzz/findings/ and its report
# in build-fuzz/logs/NAME.log. Why these limits:
# docs/investigations/2026-12-fuzzing-the-readers.md.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
runs=${2:--1}
[[ $seconds =~ ^[0-9]+$ && $runs =~ ^-?[0-9]+$ ]] || {
    echo "usage: $0 [SECONDS [RUNS]]" >&2
    exit 2
}

./scripts/deps.sh
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz

out=build-fuzz
mkdir -p "$out/logs" "$out/findings"
# A small quarantine keeps the sanitizer's own memory well under the
# resident limit; leaks are looked for after every input that leaves
# more blocks allocated than it found.
export ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

common=(-timeout=2 -rss_limit_mb=256 -dict=fuzz/wave.dict)
declare -A max_len=([pink_reader]=120000 [riff]=4096)

failed=0
report_failure() {
    echo "fuzz: $1 FAILED; the end of $2:" >&2
    grep -v '^INFO:\|^#[0-9]' "$2" | tail -n 40 | cut -c1-300 >&2
    failed=1
}

# The regression inputs (up to 8 MB: a million tiny chunks) are copied by
# libFuzzer before the run, so its allocation limit is raised for them; the
# harnesses themselves still refuse any allocation sized from the file.
for name in pink_reader riff; do
    log=$out/logs/$name-regress.log
    if ! "$out/${name}_fuzz" "${common[@]}" -malloc_limit_mb=64 "$out/regress/$name"/* >"$log" 2>&1; then
        report_failure "$name regression inputs" "$log"
    else
        echo "fuzz: $name: $(ls "$out/regress/$name" | wc -l) regression inputs pass," \
            "slowest $(grep -o 'in [0-9]* ms' "$log" | awk '{print $2}' | sort -n | tail -1) ms"
    fi
done
[ $failed -eq 0 ] || exit 1

pids=()
for name in pink_reader riff; do
    mkdir -p "$out/grown/$name"
    "$out/${name}_fuzz" "$out/grown/$name" "$out/corpus/$name" "${common[@]}" -malloc_limit_mb=1 \
        -max_len="${max_len[$name]}" -max_total_time="$seconds" -runs="$runs" \
        -artifact_prefix="$out/findings/$name-" -print_final_stats=1 >"$out/logs/$name.log" 2>&1 &
    pids+=($!)
done

i=0
for name in pink_reader riff; do
    log=$out/logs/$name.log
    if ! wait "${pids[$i]}"; then
        report_failure "$name" "$log"
    else
        done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' <<<"$done_line")
        echo "fuzz: $name: $execs runs in $time s ($rate/s), $cov, no finding"
    fi
    i=$((i + 1))
done
exit $failed
