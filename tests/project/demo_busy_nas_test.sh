#!/usr/bin/env bash
# tools/demo.sh while another run holds the simulated NAS: it says so at once with how long it
# waits, hands that wait to the lease, and gives up with one German line, leaving the NAS and its
# helpers alone. The script runs in a tree of its own with stand-ins for the build, the root
# check and the simulated NAS.
#   demo_busy_nas_test.sh SOURCE_DIR
set -euo pipefail
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# shellcheck disable=SC1091  # the file beside this one
. "$(dirname "$0")/demo_tree.sh"
demo_tree "$tree" "$1"
# The NAS is busy; its lease gives up as simnas does when the lock stays held.
cat >"$tree/tests/nas/simnas" <<STUB
#!/bin/sh
echo "simnas \$*" >>"$tree/calls"
case "\$1" in
lease-busy) exit 0 ;;
lease-up)
    echo "wait \$QV_SIMNAS_LOCK_WAIT" >>"$tree/calls"
    echo "simnas: another test run holds the simulated NAS" >&2
    exit 75
    ;;
esac
exit 0
STUB
printf '#!/bin/sh\necho "simnas-docker $*" >>"%s/calls"\n' "$tree" >"$tree/tests/nas/simnas-docker"
chmod +x "$tree/tests/nas/simnas" "$tree/tests/nas/simnas-docker"

status=0
PATH="$tree/bin:$PATH" QV_DEMO_WAIT_MINUTES=2 bash "$tree/tools/demo.sh" >"$tree/out" 2>"$tree/err" || status=$?
failed=0
fault() {
    echo "FAILED: $*"
    failed=1
}
[ "$status" -eq 1 ] || fault "the demo ended with status $status, not 1"
grep -qx "Ein Testlauf benutzt gerade das simulierte NAS; die Demo wartet bis zu 2 Minuten, bis er fertig ist." \
    "$tree/out" || fault "no word of the wait before it: $(cat "$tree/out")"
grep -qx "wait 120" "$tree/calls" || fault "the lease did not get the demo's wait: $(cat "$tree/calls")"
[ "$(cat "$tree/err")" = "Das simulierte NAS war nach 2 Minuten noch von einem Testlauf belegt; bitte die Demo später erneut starten." ] ||
    fault "not one clear line at the end: $(cat "$tree/err")"
if grep -qE "simnas-docker|lease-down|link-rate" "$tree/calls"; then
    fault "the demo touched a NAS it never held: $(cat "$tree/calls")"
fi
[ "$failed" -eq 0 ] && echo "the busy NAS is told at once and given up in one line"
exit "$failed"
