#!/usr/bin/env bash
# "simnas-docker helpers" and "stop-helpers [NAME...]" count only a process that still is its
# container's stand-in helper: a named stop ends only the named containers' helpers, and a pid
# file whose number another process got later never ends that process. Runs the verbs against a
# state folder of its own, with a stand-in for "simnas exec" that runs on this machine.
#   helpers_test.sh
set -euo pipefail
tree=$(mktemp -d)
pids=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tree"
}
trap cleanup EXIT

cp "$(dirname "$0")/simnas-docker" "$tree/"
sed -i "s|^STATE=.*|STATE=$tree/state|" "$tree/simnas-docker"
# shellcheck disable=SC2016  # the stand-in's own arguments, expanded when it runs
printf '#!/bin/sh\n[ "$1" = exec ] && shift\n[ "$1" = -- ] && shift\nexec "$@"\n' >"$tree/simnas"
chmod +x "$tree/simnas"
mkdir -p "$tree/state/containers/mine" "$tree/state/containers/other" "$tree/state/containers/reused"
helper() {
    python3 -c 'import time; time.sleep(120)' "$tree/state/standin-helper.js" "$tree/state/containers/$1" &
    pids+=("$!")
    echo "$!" >"$tree/state/containers/$1/pid"
}
helper mine
helper other
# The number of a helper long gone, now another process's.
sleep 120 &
pids+=("$!")
bystander=$!
echo "$bystander" >"$tree/state/containers/reused/pid"

# Until each started process has become what it stands for.
for _ in $(seq 50); do
    grep -qa standin-helper "/proc/${pids[0]}/cmdline" && grep -qa standin-helper "/proc/${pids[1]}/cmdline" &&
        grep -qa sleep "/proc/$bystander/cmdline" && break
    sleep 0.1
done

failed=0
fault() {
    echo "FAILED: $*"
    failed=1
}
alive() { kill -0 "$1" 2>/dev/null; }
listed=$("$tree/simnas-docker" helpers | sort | tr '\n' ' ')
[ "$listed" = "mine other " ] || fault "helpers listed: $listed"
"$tree/simnas-docker" stop-helpers mine reused
sleep 0.5
alive "${pids[0]}" && fault "the named helper lives on"
alive "${pids[1]}" || fault "a helper not named was stopped"
"$tree/simnas-docker" stop-helpers
sleep 0.5
alive "${pids[1]}" && fault "stop-helpers without names left a helper"
alive "$bystander" || fault "a process that got a helper's old number was ended"
[ "$failed" -eq 0 ] && echo "only the helpers themselves are stopped, the named ones when named"
exit "$failed"
