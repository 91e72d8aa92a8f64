#!/usr/bin/env bash
# The simulated NAS leaves this machine as it found it: the machine's accounts, /etc files,
# diversions, network namespaces, links, mounts, docker client and daemons are the same before
# "simnas up" and after "simnas down", and while the NAS runs its accounts exist only inside it.
# Runs under the simnas fixture (the lease is held); the NAS is up and empty again at the end.
#   host_state_test.sh [SIMNAS]     SIMNAS: the script to check (default: the one beside this)
#   host_state_test.sh --snapshot   only prints the state compared (e.g. around a demo run)
# shellcheck disable=SC2015  # "test && test || action": the action runs unless both hold, as meant
set -euo pipefail

simnas=${1:-$(cd "$(dirname "$0")" && pwd)/simnas}
failed=0
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    "$simnas" up >/dev/null 2>&1 && "$simnas" reset >/dev/null 2>&1 || true
    rm -rf "$work"
}

fail() {
    echo "FAILED: $*"
    failed=1
}

# What the NAS must not change on this machine, section by section.
etc_state() {
    echo "== /etc files"
    sha256sum /etc/passwd /etc/shadow /etc/group /etc/gshadow /etc/shells
    echo "== /etc/sudoers.d and /etc/pam.d"
    # Without the line of /etc itself, which anything else installed meanwhile changes.
    # shellcheck disable=SC2010  # filters the long listing's lines, not file names
    ls -la --time-style=full-iso /etc/sudoers.d /etc/pam.d | grep -v ' \.\.$'
    echo "== diversions"
    dpkg-divert --list | sort
    echo "== docker client"
    local client
    if client=$(command -v docker); then ls -l "$client"; else echo none; fi
    echo "== daemons"
    pgrep -x -l dockerd || echo no dockerd
    pgrep -x -l containerd || echo no containerd
}

machine_state() {
    etc_state
    echo "== network namespaces"
    ip netns list
    echo "== links"
    ip -o link show
    echo "== mounts"
    findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS
    echo "== the NAS's sshd"
    pgrep -f -a -- '-f /run/qvnas/sshd-' || echo none
}

# Password sign-in over SSH to the NAS; prints what the command printed.
ssh_nas() {
    local user=$1 password=$2
    shift 2
    printf '#!/bin/sh\ncat %q\n' "$work/pw" >"$work/askpass"
    chmod 0700 "$work/askpass"
    (umask 077 && printf '%s\n' "$password" >"$work/pw")
    SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force setsid -w ssh -F /dev/null \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 \
        "$user@10.77.0.2" "$@" </dev/null
}

if [ "$simnas" = --snapshot ]; then
    machine_state
    exit 0
fi

work=$(mktemp -d)
trap cleanup EXIT
"$simnas" down
machine_state >"$work/before"
etc_state >"$work/before.etc"

"$simnas" up
etc_state >"$work/up"
diff -u "$work/before.etc" "$work/up" >"$work/up.diff" || fail "the machine's files changed while the NAS runs:
$(cat "$work/up.diff")"
for check in "getent passwd qvroot" "id qvadmin" "getent passwd qvnopw" "getent group qvplain"; do
    if out=$($check 2>&1); then fail "the machine knows a NAS account ($check): $out"; fi
done
out=$("$simnas" exec -- su -s /bin/sh -c 'id -un' qvplain 2>&1) && [ "$out" = qvplain ] ||
    fail "su inside the NAS: $out"
admin_password="Pa'ss w\$rd"
out=$(ssh_nas qvadmin "$admin_password" \
    "id -un; printf '%s\\n' $(printf %q "$admin_password") | sudo -S -p '' id -u" 2>&1) &&
    [ "$out" = "qvadmin
0" ] || fail "SSH and sudo as qvadmin inside the NAS: $out"
out=$(ssh_nas qvroot root-pass 'id -u' 2>&1) && [ "$out" = 0 ] || fail "SSH as qvroot: $out"
if out=$(ssh_nas qvadmin wrong-pass 'id -un' 2>&1); then fail "a wrong password signed in: $out"; fi
for sh in sh bash; do
    if out=$("$simnas" exec -- "$sh" -c 'command -v docker' 2>&1); then
        fail "the NAS sees a docker client ($sh): $out"
    fi
done
# The real engine (unpacked in the build folder by tools/deps.sh) runs inside the NAS, and its
# daemons end with the NAS: the comparison after "down" below shows any that stayed.
if "$simnas" engine-up ugreen >"$work/engine.log" 2>&1; then
    echo "engine started inside the NAS"
else
    fail "the engine did not start inside the NAS, so its daemons' end goes unchecked:
$(tail -n 5 "$work/engine.log")"
fi

"$simnas" down
machine_state >"$work/after"
diff -u "$work/before" "$work/after" >"$work/after.diff" ||
    fail "the machine is not as before after simnas down:
$(cat "$work/after.diff")"

[ "$failed" -eq 0 ] && echo "machine unchanged: $(grep -c . "$work/before") lines of state compared"
exit "$failed"
