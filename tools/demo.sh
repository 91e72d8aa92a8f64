#!/usr/bin/env bash
# The demo behind "tools/run --demo": a simulated NAS on this machine (network namespace, sshd,
# a docker stand-in that runs the helper service with Node.js) and the assistant with the helper
# image in its image folder, so the whole wizard runs to "Bereit" without hardware or internet.
#   tools/demo.sh [ugreen|synology|qnap] [assistant options...]
#   tools/demo.sh --build-only     only builds the demo's assistant (build/demo)
# Needs root for the network namespace. Ctrl-C ends the assistant and takes the NAS down.
# QV_DEMO_HEADLESS=1 opens no browser (the page address is printed in any case).
# The demo's image carries 100 MiB of filler and the NAS's link runs at a home network's
# 100 Mbit/s (QV_DEMO_LINK_RATE, tc's units), so that the transfer and its progress can be seen.
# While a test run holds the simulated NAS the demo waits up to QV_DEMO_WAIT_MINUTES (10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The demo build takes the image from the folder beside the executable instead of downloading it.
echo "Demo-Version des Assistenten wird gebaut …"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_IMAGE_DOWNLOAD=false \
    -DQV_IMAGE_PADDING_MIB=100 -DQV_WARNINGS_AS_ERRORS=ON >/dev/null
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
# The helpers running when the demo got the NAS are another run's; only the demo's own are ended.
others=
cleanup() {
    if [ -n "$leased" ]; then
        local own=()
        for name in $("$nas/simnas-docker" helpers 2>/dev/null); do
            case " $others " in *" $name "*) ;; *) own+=("$name") ;; esac
        done
        if [ ${#own[@]} -gt 0 ]; then "$nas/simnas-docker" stop-helpers "${own[@]}" >/dev/null 2>&1 || true; fi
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
wait_minutes=${QV_DEMO_WAIT_MINUTES:-10}
[[ $wait_minutes =~ ^[0-9]+$ ]] || wait_minutes=10
echo "Simuliertes NAS wird gestartet …"
if QV_SIMNAS_OWNER=$$ "$nas/simnas" lease-busy 2>/dev/null; then
    echo "Ein Testlauf benutzt gerade das simulierte NAS; die Demo wartet bis zu $wait_minutes Minuten, bis er fertig ist."
fi
status=0
QV_SIMNAS_OWNER=$$ QV_SIMNAS_SHELL=bash QV_SIMNAS_LOCK_WAIT=$((wait_minutes * 60)) \
    "$nas/simnas" lease-up 2>"$work/lease.log" || status=$?
if [ "$status" -eq 75 ]; then
    echo "Das simulierte NAS war nach $wait_minutes Minuten noch von einem Testlauf belegt; bitte die Demo später erneut starten." >&2
    exit 1
elif [ "$status" -ne 0 ]; then
    cat "$work/lease.log" >&2
    exit "$status"
fi
leased=1
others=$("$nas/simnas-docker" helpers 2>/dev/null | tr '\n' ' ') || others=
link_rate=${QV_DEMO_LINK_RATE:-100mbit}
"$nas/simnas" link-rate "$link_rate"
rate_label=$(sed -E 's/^([0-9]+)([km])bit$/\1 \2bit\/s/; s/ mbit/ Mbit/' <<<"$link_rate")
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
  Verbindung:  $rate_label (wie im Heimnetz), das Helper-Image ist etwa 100 MB groß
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
