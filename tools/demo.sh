#!/usr/bin/env bash
# The demo behind "tools/run --demo": a simulated NAS on this machine (network namespace, sshd,
# a docker stand-in that runs the helper service with Node.js) and the assistant with the helper
# image in its image folder, so the whole wizard runs to "Bereit" without hardware or internet.
#   tools/demo.sh [ugreen|synology|qnap] [assistant options...]
#   tools/demo.sh --build-only     only builds the demo's assistant (build/demo)
# Needs root for the network namespace. Ctrl-C ends the assistant and takes the NAS down.
# QV_DEMO_HEADLESS=1 opens no browser (the page address is printed in any case).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The demo build takes the image from the folder beside the executable instead of downloading it.
echo "Demo-Version des Assistenten wird gebaut …"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_IMAGE_DOWNLOAD=false \
    -DQV_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/demo -j"$(nproc)" --target quorvia-helper-setup >/dev/null
[ -f build/demo/helper-images/helper-linux-amd64.tar.gz ] || {
    echo "Das Helper-Image der Demo fehlt (build/demo/helper-images)." >&2
    exit 1
}
[ "${1:-}" = "--build-only" ] && exit 0

make=ugreen
case "${1:-}" in
ugreen | synology | qnap) make=$1; shift ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "Die Demo braucht root-Rechte für das simulierte NAS: sudo tools/run --demo" >&2
    exit 1
fi

nas=$root/tests/nas
work=$(mktemp -d /tmp/qv-demo-XXXXXX)
# Only a NAS this demo holds is touched at the end: while it still waits for the lease, the NAS
# and its helpers are another run's.
leased=
cleanup() {
    if [ -n "$leased" ]; then
        "$nas/simnas-docker" stop-helpers >/dev/null 2>&1 || true
        "$nas/simnas" lease-down >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# Only the assistant this script started, by its id; before it runs there is nothing to end.
assistant=
stop_assistant() {
    if [ -n "$assistant" ]; then kill "$assistant" 2>/dev/null || true; fi
}
trap 'stop_assistant; exit 130' INT TERM HUP

# The lease waits while a test run on this machine uses the simulated NAS, then starts it empty.
echo "Simuliertes NAS wird gestartet … (benutzt gerade ein Testlauf das NAS, wartet die Demo, bis er fertig ist)"
QV_SIMNAS_OWNER=$$ QV_SIMNAS_SHELL=bash "$nas/simnas" lease-up
leased=1
case "$make" in
qnap) "$nas/simnas-layout" qnap ;;
*) "$nas/simnas-layout" "$make" ;;
esac
"$nas/simnas-docker" install

# The assistant starts the desktop's browser itself (xdg-open here, open on macOS) with its launch
# page. A stand-in of that name notes the page's address from it for this script, which shows it,
# and then hands the launch page to the real browser if there is one.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<OPEN
#!/bin/sh
umask 077
grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' "\${1#file://}" | head -n 1 >"$work/url"
if [ -z "${QV_DEMO_HEADLESS:-}" ] && [ -x /usr/bin/xdg-open ]; then /usr/bin/xdg-open "\$1" >/dev/null 2>&1 & fi
exit 0
OPEN
chmod 0700 "$work/bin/xdg-open"
ln -s xdg-open "$work/bin/open"

case "$make" in
ugreen) label=UGREEN movies=/volume1/Filme series=/volume2/Serien ;;
synology) label=Synology movies=/volume1/Filme series=/volume2/Serien ;;
qnap) label=QNAP movies=/share/Multimedia series=/share/Serien ;;
esac
cat <<INFO
Simuliertes NAS läuft.
  Hersteller:  $label
  Adresse:     10.77.0.2
  Benutzer:    qvadmin
  Passwort:    Pa'ss w\$rd  (mit Apostroph, Leerzeichen und Dollarzeichen)
  Ordner z. B. $movies (Filme) und $series (Serien)
Beenden mit Strg-C.
INFO

# The demo NAS's host key stays out of the user's own known-hosts file: the assistant keeps its
# settings for this run in the work folder, so the first-contact question comes every time.
# The demo stays off the computer's own networks: no search for NAS units there.
QV_NETWORK_SEARCH=off PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$work/config" build/demo/quorvia-helper-setup "$@" &
assistant=$!
for _ in $(seq 100); do
    [ -s "$work/url" ] && break
    kill -0 "$assistant" 2>/dev/null || break
    sleep 0.2
done
if [ -s "$work/url" ]; then
    printf '\nSeite des Assistenten (im Browser öffnen): %s\n' "$(cat "$work/url")"
fi
wait "$assistant"
