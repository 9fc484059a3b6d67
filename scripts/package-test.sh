#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package and tries it the way a user of a fresh Debian 12
# machine would: a new minimal Debian 12 system is made in a folder
# (debootstrap), the package is installed there with apt (its dependencies
# from Debian, recommended packages left out), and, inside that system as an
# ordinary user:
#   - zarvotone-render saves a set of signals through its link on the path;
#   - zarvotone-render plays a tone to a test sound server outside;
#   - zarvotone opens its window on a private virtual X display.
# What they leave goes to BUILD/package-check/, where the package tests
# (ctest, package_tests) check it against the build's own programs.
#
#   package-test.sh [BUILD]      BUILD defaults to build/; build first.
#
# Needs root (debootstrap, chroot, mounts in a private mount namespace; it
# runs itself through sudo otherwise) and Debian's package archive: the one
# this machine's own apt sources name for bookworm (ZV_DEBIAN_MIRROR
# overrides it; with neither, debootstrap's own default). The new system is
# removed at the end unless ZV_KEEP_ROOT=1.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=ZV_DEBIAN_MIRROR,ZV_KEEP_ROOT "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/package-check
sysroot=$build/package-root

die() {
    echo "package-test: $*" >&2
    exit 1
}

for tool in cpack debootstrap unshare chroot Xvfb lintian appstreamcli parec; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh installs it)"
done
[ -x "$build/bin/window_shot" ] || die "$build/bin/window_shot is missing; build first (scripts/build.sh)"

# The first archive address this machine's apt sources give for SUITE's main
# component, from one-line (sources.list) and deb822 (*.sources) files alike;
# nothing when none does.
apt_source_for() {
    local suite=$1
    local files=()
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v suite="$suite" '
        function has(list, word,   n, a, i) {
            n = split(list, a, /[ \t]+/)
            for (i = 1; i <= n; i++) if (a[i] == word) return 1
            return 0
        }
        function flush(   u) {
            if (has(types, "deb") && has(suites, suite) && has(comps, "main") && enabled != "no") {
                split(uris, u, /[ \t]+/); print u[1]; found = 1; exit
            }
            types = uris = suites = comps = enabled = ""
        }
        FNR == 1 && NR > 1 { flush() }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            if ($0 ~ /^[ \t]*#/) next
            key = tolower($1); sub(/^[^:]*:[ \t]*/, "")
            if (key == "types:") types = $0
            else if (key == "uris:") uris = $0
            else if (key == "suites:") suites = $0
            else if (key == "components:") comps = $0
            else if (key == "enabled:") enabled = tolower($0)
            next
        }
        $1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; i++ }
            if ($(i + 1) == suite) {
                for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; found = 1; exit }
            }
        }
        END { if (!found) flush() }
    ' "${files[@]}"
}
mirror=${ZV_DEBIAN_MIRROR:-$(apt_source_for bookworm)}
if [ -n "${ZV_DEBIAN_MIRROR:-}" ]; then
    security=${mirror%/debian}/debian-security
else
    security=$(apt_source_for bookworm-security)
fi

rm -rf "$out"
mkdir -p "$out"

# The package, checked by Debian's own package checker.
rm -f "$build"/package/zarvotone_*.deb
(cd "$build" && cpack -G DEB >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; die "cpack failed"; }
debs=("$build"/package/zarvotone_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack wrote no single zarvotone_*.deb"
deb=${debs[0]}
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log" >&2; die "lintian found problems (pedantic)"; }

# The same source makes the same package: the generated files (manual pages,
# change log, the pink-noise sources) are made again a moment later, the window program is
# built again over icons of a later time, all is packed again, and the two
# packages must agree byte for byte.
cp "$deb" "$out/first.deb"
sleep 1.1
rm -f "$build"/packaging/man/*.gz "$build"/packaging/changelog.gz "$build"/bin/pink*.wav
find "$build/icons" -name '*.png' -exec touch {} +
cmake --build "$build" --target man_pages package_changelog pink_source zarvotone >"$out/remake.log" 2>&1 ||
    { cat "$out/remake.log" >&2; die "making the generated files again failed"; }
(cd "$build" && cpack -G DEB >"$out/cpack-again.log" 2>&1) || { cat "$out/cpack-again.log" >&2; die "cpack failed"; }
cmp "$out/first.deb" "$deb" >"$out/reproducible.log" 2>&1 ||
    { cat "$out/reproducible.log" >&2; die "packing the same source twice gave different packages"; }
rm -f "$out/first.deb"
# The software-centre metadata the package installs, checked as a software
# centre would read it.
dpkg-deb -x "$deb" "$out/deb-files"
metainfo=("$out"/deb-files/usr/share/metainfo/*.metainfo.xml)
[ ${#metainfo[@]} -eq 1 ] && [ -f "${metainfo[0]}" ] || die "the package holds no single metainfo file"
appstreamcli validate --no-net "${metainfo[0]}" >"$out/appstream.log" 2>&1 ||
    { cat "$out/appstream.log" >&2; die "appstreamcli found problems in the metainfo"; }
rm -rf "$out/deb-files"

# The packages this machine has already downloaded (its apt cache) spare the
# new system most of its downloads: debootstrap and apt take a cached file
# only when it matches the archive's signed index, and fetch the rest. The
# files are linked, not copied; across file systems the cache is left out.
debs=$build/package-debs
rm -rf "$debs"
mkdir -p "$debs"
find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec ln -f -t "$debs" {} + 2>/dev/null || true

# A fresh system, every time.
echo "package-test: making a minimal Debian 12 system in $sysroot"
rm -rf --one-file-system "$sysroot"
debootstrap --variant=minbase --cache-dir="$debs" bookworm "$sysroot" ${mirror:+"$mirror"} >"$out/debootstrap.log" 2>&1 ||
    { tail -n 20 "$out/debootstrap.log" >&2; die "debootstrap failed"; }
# The new system keeps the archive debootstrap used, and gains the updates
# and, where this machine has them, the security updates.
if [ -n "$mirror" ]; then
    {
        echo "deb $mirror bookworm main"
        echo "deb $mirror bookworm-updates main"
        if [ -n "$security" ]; then echo "deb $security bookworm-security main"; fi
    } >"$sysroot/etc/apt/sources.list"
fi

# The test sound server, reachable from inside through a bound folder.
pulse_dir=$out/pulse
"$root/scripts/pulse-server.sh" start "$pulse_dir" >/dev/null
trap '"$root/scripts/pulse-server.sh" stop "$pulse_dir" || true' EXIT

# Runs a command inside the new system, in a private mount namespace, so
# nothing stays mounted when it ends. With ZV_AS=USER it runs as that user.
# Every step execs the next, so a signal to the first reaches the command.
inside='
    set -e
    r=$1; pulse=$2; shift 2
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mkdir -p "$r/tmp/.X11-unix" "$r/run/zv-pulse"
    if [ -d /tmp/.X11-unix ]; then mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"; fi
    mount --bind "$pulse" "$r/run/zv-pulse"
    # Commands in the new system are found on its own standard path, not on
    # whatever path this machine was given.
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    if [ -n "${ZV_AS:-}" ]; then
        exec chroot --userspec="$ZV_AS:$ZV_AS" "$r" env HOME="/home/$ZV_AS" "$@"
    fi
    exec chroot "$r" "$@"'
in_root_command=(unshare --mount --propagation private bash -c "$inside" in_root "$sysroot" "$pulse_dir")
in_root() {
    "${in_root_command[@]}" "$@"
}

echo "package-test: installing $(basename "$deb") with apt"
cp "$deb" "$sysroot/tmp/"
find "$debs" -maxdepth 1 -name '*.deb' -exec ln -f -t "$sysroot/var/cache/apt/archives" {} + 2>/dev/null || true
{
    in_root apt-get update
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "/tmp/$(basename "$deb")"
    in_root dpkg --audit
} >"$out/apt.log" 2>&1 || { tail -n 30 "$out/apt.log" >&2; die "the package did not install"; }
in_root useradd --create-home tester
in_root install -d -o tester -g tester /home/tester/out
export ZV_AS=tester

# The package's own figures, for the README.
{
    echo "file: $(basename "$deb")"
    echo "size: $(stat -c %s "$deb")"
    echo "installed-size-kib: $(in_root dpkg-query -W -f='${Installed-Size}' zarvotone)"
    echo "depends: $(dpkg-deb -f "$deb" Depends)"
    echo "recommends: $(dpkg-deb -f "$deb" Recommends)"
    echo "packages-in-system: $(in_root dpkg-query -W -f='.\n' | wc -l)"
    echo "version: $(in_root zarvotone --version | head -n 1) / $(in_root zarvotone-render --version | head -n 1)"
} >"$out/package.txt"

# Signals saved by the installed tool, named on its path, run from the
# user's home; the package tests make the same files with the build's tool.
manifest=(
    "startup.wav|"
    "pink-noise.wav|--speed pink --left 6"
    "white-anti-phase.wav|--speed white --channels anti-phase"
    "slow-lf.wav|--speed slow --range lf --steps 10 --step-ms 100"
    "stepped-wide-linear.wav|--speed fast-stepped --range wide --law linear --left 3 --right off --channels independent"
    "programmed.wav|--speed programmed --total-ms 2000 --steps 20 --f1 100 --f2 1000"
)
: >"$out/manifest.txt"
for row in "${manifest[@]}"; do
    name=${row%%|*}
    args=${row#*|}
    # shellcheck disable=SC2086 # the arguments are split on purpose
    in_root bash -c 'cd ~/out && exec zarvotone-render "$@"' render $args "$name" >>"$out/render.log" 2>&1 ||
        { cat "$out/render.log" >&2; die "zarvotone-render $args $name failed"; }
    cp "$sysroot/home/tester/out/$name" "$out/$name"
    echo "$row" >>"$out/manifest.txt"
done

# A 1 kHz tone at -6 dB, played by the installed tool and recorded from the
# test sink's monitor outside.
PULSE_SERVER="unix:$pulse_dir/native" parec --device=zv.monitor --rate=44100 --channels=2 --format=s16le \
    --file-format=wav "$out/played.wav" &
recorder=$!
sleep 0.5
in_root env PULSE_SERVER=unix:/run/zv-pulse/native \
    zarvotone-render --speed none --f1 1000 --left 6 --play --seconds 2 >"$out/play.log" 2>&1 ||
    { kill "$recorder"; cat "$out/play.log" >&2; die "zarvotone-render --play failed"; }
sleep 0.5
kill -INT "$recorder"
wait "$recorder" || true

# The window, on its own virtual display, with only the package's
# dependencies installed (no window manager, no recommended fonts).
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $build/CMakeCache.txt"
"$build/bin/window_shot" "Zarvotone - V$version" "$out/window.png" "${in_root_command[@]}" zarvotone >"$out/window.log" 2>&1 ||
    { cat "$out/window.log" >&2; die "the installed window program showed no window"; }

[ "${ZV_KEEP_ROOT:-0}" = 1 ] || rm -rf --one-file-system "$sysroot" "$debs"
echo "package-test: $(basename "$deb") installed and used in a fresh Debian 12 system; results in $out"
cat "$out/package.txt"
