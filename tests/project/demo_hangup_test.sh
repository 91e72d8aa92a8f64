#!/usr/bin/env bash
# tools/demo.sh hung up before its assistant has started ends only what it started itself: a
# process beside it in its process group (as the terminal's other jobs are) lives on. The script
# runs in a tree of its own with stand-ins for the build, the root check and the simulated NAS.
#   demo_hangup_test.sh SOURCE_DIR
set -euo pipefail
tree=$(mktemp -d)
bystander=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    if [ -n "$bystander" ]; then kill "$bystander" 2>/dev/null || true; fi
    rm -rf "$tree"
}
trap cleanup EXIT

# shellcheck disable=SC1091  # the file beside this one
. "$(dirname "$0")/demo_tree.sh"
demo_tree "$tree" "$1"
# The lease starts a bystander in the script's process group, notes the script's id and its
# own, and returns after a while; the hang-up arrives meanwhile.
cat >"$tree/tests/nas/simnas" <<STUB
#!/bin/sh
[ "\$1" = lease-up ] || exit 0
sleep 60 &
echo \$! >"$tree/bystander"
echo \$PPID >"$tree/demo.pid"
touch "$tree/leasing"
sleep 1
STUB
chmod +x "$tree/tests/nas/simnas"

PATH="$tree/bin:$PATH" setsid bash "$tree/tools/demo.sh" >"$tree/demo.log" 2>&1 &
runner=$!
for _ in $(seq 100); do
    [ -e "$tree/leasing" ] && break
    sleep 0.1
done
[ -e "$tree/leasing" ] || {
    echo "FAILED: the demo script did not reach the lease: $(cat "$tree/demo.log")"
    exit 1
}
bystander=$(cat "$tree/bystander")
kill -HUP "$(cat "$tree/demo.pid")"
status=0
wait "$runner" || status=$?
[ "$status" -eq 130 ] || echo "note: the demo script ended with status $status"
# Alive, not a zombie that nothing reaps after its end.
state=$(awk '{ print $3 }' "/proc/$bystander/stat" 2>/dev/null || echo gone)
if [ "$state" != gone ] && [ "$state" != Z ]; then
    echo "the bystander in the demo's process group lives on"
else
    echo "FAILED: the hang-up ended a process the demo script did not start"
    exit 1
fi
