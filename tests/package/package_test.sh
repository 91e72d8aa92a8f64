#!/usr/bin/env bash
# The Debian package end to end: package_test.sh SOURCE_DIR
# Builds it with tools/package, checks contents, metadata, the files' formats and lintian, then
# installs it with dpkg -i, runs the installed assistant (-h from PATH, and the menu entry's
# command up to the served page and quit), removes it with dpkg -r and finds none of its files left.
# Exit status 77 (skipped): not root, or the package is already installed on this machine.
# shellcheck disable=SC2015  # "test && test || action": the action runs unless both hold, as meant
set -euo pipefail
src=$(cd "$1" && pwd)
# The version the package must carry: project()'s in CMakeLists.txt.
version=$(sed -nE 's/^project\(.* VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )].*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "FAILED: no project version in $src/CMakeLists.txt"; exit 1; }
pkg=quorvia-helper-setup
desktop_id=example.quorvia.HelperSetup
build=$src/build/package

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
check() {  # check DESCRIPTION COMMAND...: the command must succeed
    local what=$1
    shift
    "$@" || fail "$what"
}

work=$(mktemp -d /tmp/qv-package-XXXXXX)
installed=false
assistant=
cleanup() {
    [ -n "$assistant" ] && kill "$assistant" 2>/dev/null
    if "$installed"; then dpkg -r "$pkg" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- Build: Release, BUILD_TESTING off, GoogleTest not findable (see tools/package).
deb=$("$src/tools/package" | tail -n 1)
[ -f "$deb" ] || fail "tools/package made no package"
grep -qx 'BUILD_TESTING:BOOL=OFF' "$build/CMakeCache.txt" || fail "the package build has tests on"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" || fail "the package build is not Release"
built_tests=$(find "$build" -maxdepth 1 -type f -executable \
    \( -name 'unit_*' -o -name 'integ_*' -o -name 'bench_*' -o -name 'session_process' \))
[ -z "$built_tests" ] || fail "test programs were built without tests: $built_tests"
[ ! -e "$build/CTestTestfile.cmake" ] || fail "tests were registered without BUILD_TESTING"

# --- Metadata.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "package name: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture: $(field Architecture)"
field Maintainer | grep -qE '^[^<>]+ <[^@<> ]+@[^@<> ]+>$' || fail "maintainer: $(field Maintainer)"
[ -n "$(field Section)" ] && [ -n "$(field Priority)" ] || fail "section or priority missing"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || fail "description without a long text"
printf '%s\n' "$description" | head -n 1 | grep -qE '^.{10,79}$' || fail "description synopsis"
field Recommends | grep -qE '(^|, )xdg-utils($|[ ,])' || fail "xdg-utils not recommended: $(field Recommends)"
# Every shared library the assistant loads must come from a package it depends on: the list is
# computed from the linked libraries, not written by hand.
depends=$(field Depends)
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
exe=$work/root/usr/bin/$pkg
# Every reader in these pipelines reads to the end: a reader that stops at its first match would
# let the writer die of SIGPIPE, and pipefail would end the test without a word.
for lib in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|AArch64|64bit/ && !p {p = $NF} END {print p}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !p {p = $NF} END {print p}')
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | sed -n 1p | cut -d: -f1) ||
        owner=$(dpkg -S "$path" | sed -n 1p | cut -d: -f1)
    printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -x "$owner" >/dev/null ||
        fail "$lib comes from $owner, which Depends ($depends) does not name"
done

# --- Contents: exactly these files, owned by root, with the usual modes.
expected=(
    "./usr/bin/$pkg"
    "./usr/share/applications/$desktop_id.desktop"
    "./usr/share/doc/$pkg/changelog.gz"
    "./usr/share/doc/$pkg/copyright"
    "./usr/share/icons/hicolor/256x256/apps/$desktop_id.png"
    "./usr/share/man/man1/$pkg.1.gz"
)
images=()
for image in "$build"/helper-images/*.tar.gz; do
    [ -f "$image" ] && images+=("$(basename "$image")")
done
[ ${#images[@]} -gt 0 ] || fail "the build carries no helper images"
for image in "${images[@]}"; do expected+=("./usr/share/$pkg/helper-images/$image"); done
listing=$(dpkg-deb -c "$deb")
files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$files" = "$want" ] || fail "package files differ: $(diff <(echo "$want") <(echo "$files") | tail -n +2)"
printf '%s\n' "$listing" | awk '$2 != "root/root" {bad = 1; print "owner:", $0} END {exit bad}' >&2 ||
    fail "files not owned by root"
printf '%s\n' "$listing" | awk '
    $1 ~ /^d/ && $1 != "drwxr-xr-x" {bad = 1; print "mode:", $0}
    $1 !~ /^d/ && $6 == "./usr/bin/'$pkg'" && $1 != "-rwxr-xr-x" {bad = 1; print "mode:", $0}
    $1 !~ /^d/ && $6 != "./usr/bin/'$pkg'" && $1 != "-rw-r--r--" {bad = 1; print "mode:", $0}
    END {exit bad}' >&2 || fail "unusual file modes"

# --- The files themselves.
file -b "$exe" | grep -q ', stripped' || fail "the assistant is not stripped: $(file -b "$exe")"
desktop=$work/root/usr/share/applications/$desktop_id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx "Exec=$pkg" "$desktop" || fail "the menu entry does not start $pkg"
grep -qx "Icon=$desktop_id" "$desktop" || fail "the menu entry's icon is not $desktop_id"
grep -qx 'Terminal=false' "$desktop" || fail "the menu entry opens a terminal"
grep -qE '^Categories=.+;$' "$desktop" || fail "the menu entry has no categories"
icon=$work/root/usr/share/icons/hicolor/256x256/apps/$desktop_id.png
python3 - "$icon" <<'PY' || fail "the icon is not a 256x256 PNG"
import struct, sys
head = open(sys.argv[1], "rb").read(24)
sys.exit(0 if head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (256, 256) else 1)
PY
cmp -s "$icon" "$src/assets/icon.png" || fail "the icon is not the page's icon"
for image in "${images[@]}"; do
    cmp -s "$work/root/usr/share/$pkg/helper-images/$image" "$build/helper-images/$image" ||
        fail "helper image $image differs from the build's"
done
# Debian's compressed documentation: gzip -9n, without file name or time stamp.
for gz in usr/share/man/man1/$pkg.1.gz usr/share/doc/$pkg/changelog.gz; do
    check "$gz is no gzip file" gzip -t "$work/root/$gz"
    python3 - "$work/root/$gz" <<'PY' || fail "$gz keeps a file name or time stamp"
import sys
head = open(sys.argv[1], "rb").read(10)
sys.exit(0 if head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0" else 1)
PY
done
man_warnings=$(zcat "$work/root/usr/share/man/man1/$pkg.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >"$work/man.txt")
[ -z "$man_warnings" ] || fail "manual page: $man_warnings"
for section in NAME SYNOPSIS OPTIONS 'EXIT STATUS' FILES; do
    grep -q "^$section" "$work/man.txt" || fail "manual page without $section"
done
for text in -no-open -listen known_hosts helper-images; do
    grep -q -- "$text" "$work/man.txt" || fail "manual page does not mention $text"
done
zcat "$work/root/usr/share/doc/$pkg/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "changelog version: $(dpkg-parsechangelog -l "$work/changelog" -S Version)"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Source)" = "$pkg" ] || fail "changelog package name"
head -n 1 "$work/root/usr/share/doc/$pkg/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright file not in Debian's format"

# --- lintian: no errors (warnings and notes are shown).
lintian_out=$(lintian --fail-on error --display-info "$deb" 2>&1) || fail "lintian: $lintian_out"
[ -z "$lintian_out" ] || printf 'lintian:\n%s\n' "$lintian_out"

# --- Install and remove: root only, one run per machine at a time, never over a user's copy.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root"
    exit 77
fi
exec 9>/run/lock/qv-package-test.lock
flock 9
if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -qE '^(ii|rc|iF|iU|hi)'; then
    echo "SKIP: $pkg is already installed on this machine and is left alone"
    exit 77
fi
paths=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ {print substr($6, 2)}')
for p in $paths; do
    if [ -e "$p" ]; then
        echo "SKIP: $p exists outside the package manager and is left alone"
        exit 77
    fi
done

installed=true
out=$(dpkg -i "$deb" 2>&1) || fail "dpkg -i: $out"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg")" = "ii " ] || fail "not installed after dpkg -i"
[ "$(command -v $pkg)" = "/usr/bin/$pkg" ] || fail "$pkg is not found in PATH"
set +e
usage=$($pkg -h 2>&1)
status=$?
set -e
[ "$status" -eq 0 ] || fail "$pkg -h ended with status $status"
for text in -no-open -listen "Assistent ohne Browserstart ausführen"; do
    grep -q -- "$text" <<<"$usage" || fail "$pkg -h does not show $text: $usage"
done
[ "$(man -w $pkg 2>/dev/null)" = "/usr/share/man/man1/$pkg.1.gz" ] || fail "man does not find the manual page"

# The menu entry's command, as a desktop starts it: the assistant opens the browser with its page.
# A stand-in xdg-open, given the launch page, notes the page address in it instead; the token in
# it is never printed.
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/xdg-open" <<OPEN
#!/bin/sh
umask 077
grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' "\${1#file://}" | head -n 1 >"$work/url.tmp" &&
    mv "$work/url.tmp" "$work/url"
OPEN
chmod 0700 "$work/bin/xdg-open"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/$desktop_id.desktop)
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" sh -c "exec $exec_line" &
assistant=$!
for _ in $(seq 150); do
    [ -s "$work/url" ] && break
    kill -0 "$assistant" 2>/dev/null || break
    sleep 0.2
done
[ -s "$work/url" ] || fail "the menu entry's command opened no page"
url=$(cat "$work/url")
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/#([0-9a-f]{64})$ ]] || fail "the page address has an unexpected form"
origin=http://127.0.0.1:${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
# The page sends a value derived from the token, never the token: the lowercase hex HMAC-SHA256 of
# "quorvia-bearer" keyed with it. The token goes in on standard input and the header through a
# descriptor, so neither is on a command line.
bearer=$(printf %s "$token" | python3 -c 'import hashlib, hmac, sys
print(hmac.new(sys.stdin.read().encode(), b"quorvia-bearer", hashlib.sha256).hexdigest())') ||
    fail "the bearer value could not be derived"
# Each answer is read whole before it is searched: grep -q stops reading at its first match, and
# curl would then fail on the rest of the page.
page=$(curl -fsS "$origin/") && grep -qi '<html' <<<"$page" ||
    fail "the installed assistant serves no page"
meta=$(curl -fsS -H @<(printf 'Authorization: Bearer %s\n' "$bearer") "$origin/api/meta") &&
    grep -qF "\"version\":\"$version\"" <<<"$meta" || fail "the installed assistant's /api/meta"
curl -fsS -o /dev/null -X POST -H @<(printf 'Authorization: Bearer %s\n' "$bearer") -H "Origin: $origin" \
    -H "Content-Type: application/json" --data '{}' "$origin/api/quit" ||
    fail "the installed assistant refused to quit"
for _ in $(seq 50); do
    kill -0 "$assistant" 2>/dev/null || break
    sleep 0.2
done
set +e
wait "$assistant"
status=$?
set -e
assistant=
[ "$status" -eq 0 ] || fail "the assistant ended with status $status after quit"
[ -z "$(find "$work/home" -mindepth 1 -print -quit)" ] || fail "the assistant wrote into the home folder at start"

out=$(dpkg -r "$pkg" 2>&1) || fail "dpkg -r: $out"
installed=false
if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -qE '^(ii|rc)'; then
    fail "still known to dpkg after dpkg -r: $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg")"
fi
for p in $paths /usr/share/$pkg /usr/share/doc/$pkg; do
    [ ! -e "$p" ] && [ ! -L "$p" ] || fail "$p is left after dpkg -r"
done
echo "package $(basename "$deb"): contents, metadata, lintian, install, start, removal checked"
