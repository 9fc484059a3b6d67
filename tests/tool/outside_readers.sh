#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Saved files must open in other programs: renders a few signals with the
# render tool and reads them back with Python's wave module and with sox.
#
# Usage: outside_readers.sh PATH-OF-zarvotone-render
set -u

tool=${1:?usage: outside_readers.sh PATH-OF-zarvotone-render}
if [[ ! -x $tool ]]; then
    echo "outside_readers: $tool is not an executable" >&2
    exit 2
fi

# Debian's own python3 first: it is the one known to carry the wave module.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3) || { echo "outside_readers: python3 not found" >&2; exit 2; }
command -v sox >/dev/null || { echo "outside_readers: sox not found" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-readers.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "outside_readers: $*" >&2
    failures=$((failures + 1))
}

# Our own count of frames: the data chunk's size / 4, found by walking the
# chunks, so the readers are checked against the file rather than each other.
data_frames() {
    "$python" - "$1" <<'EOF'
import struct, sys
b = open(sys.argv[1], "rb").read()
assert b[0:4] == b"RIFF" and b[8:12] == b"WAVE", "not RIFF/WAVE"
assert struct.unpack_from("<I", b, 4)[0] == len(b) - 8, "RIFF size is not the file length - 8"
at = 12
while at + 8 <= len(b):
    cid, size = b[at:at + 4], struct.unpack_from("<I", b, at + 4)[0]
    if cid == b"data":
        assert size % 4 == 0, "data size %d is not whole frames" % size
        print(size // 4)
        sys.exit(0)
    at += 8 + size + (size & 1)
sys.exit("no data chunk")
EOF
}

# name | tool options | frames expected
cases=(
    "fast|--speed fast-smooth|57319"
    "slow|--speed slow|1984500"
    "white|--speed white|57330"
    "tone|--speed none --f1 1000 --seconds 1.5|66150"
)

for case in "${cases[@]}"; do
    IFS='|' read -r name options frames <<<"$case"
    file=$work/$name.wav
    # shellcheck disable=SC2086  # options are words on purpose
    if ! "$tool" $options "$file" 2>"$work/$name.err"; then
        fail "$name: the render tool failed: $(cat "$work/$name.err")"
        continue
    fi

    if ! counted=$(data_frames "$file" 2>&1); then
        fail "$name: $counted"
        continue
    fi
    [[ $counted == "$frames" ]] || fail "$name: data chunk holds $counted frames, expected $frames"

    # Python's wave module.
    if ! params=$("$python" -c '
import sys, wave
with wave.open(sys.argv[1], "rb") as w:
    frames = w.readframes(w.getnframes())
    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype(), len(frames))
' "$file" 2>&1); then
        fail "$name: python wave cannot read the file: $params"
    else
        expected="2 2 44100 $counted NONE $((counted * 4))"
        [[ $params == "$expected" ]] || fail "$name: python wave reads '$params', expected '$expected'"
    fi

    # sox: the header as it understands it, then a full read of the samples.
    if ! info=$(sox --i "$file" 2>&1); then
        fail "$name: sox --i failed: $info"
    else
        grep -Eq '^Channels *: 2$' <<<"$info" || fail "$name: sox sees other than 2 channels"$'\n'"$info"
        grep -Eq '^Sample Rate *: 44100$' <<<"$info" || fail "$name: sox sees another rate"$'\n'"$info"
        grep -Eq '^Precision *: 16-bit$' <<<"$info" || fail "$name: sox sees another precision"$'\n'"$info"
        grep -Eq '^Sample Encoding *: 16-bit Signed Integer PCM$' <<<"$info" ||
            fail "$name: sox sees another encoding"$'\n'"$info"
        samples=$(sox --i -s "$file" 2>&1)
        [[ $samples == "$counted" ]] || fail "$name: sox counts $samples frames, expected $counted"
    fi
    if ! stat=$(sox -V2 "$file" -n stat 2>&1); then
        fail "$name: sox cannot read the samples: $stat"
    else
        if grep -Eqi 'WARN|FAIL|header' <<<"$stat"; then
            fail "$name: sox complains:"$'\n'"$(grep -Ei 'WARN|FAIL|header' <<<"$stat")"
        fi
        read_samples=$(sed -n 's/^Samples read: *//p' <<<"$stat")
        [[ $read_samples == "$((counted * 2))" ]] ||
            fail "$name: sox read $read_samples samples, expected $((counted * 2))"
    fi
done

if ((failures > 0)); then
    echo "outside_readers: $failures check(s) failed" >&2
    exit 1
fi
echo "outside_readers: ${#cases[@]} files read back by python wave and sox"
exit 0
