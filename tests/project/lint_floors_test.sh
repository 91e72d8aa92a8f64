#!/usr/bin/env bash
# The floor check of tools/lint refuses an include that points up a floor and names the file and
# the include, and lets the includes that point down pass.
#   lint_floors_test.sh SOURCE_DIR
set -euo pipefail
lint=$1/tools/lint
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/core" "$tree/src/nas" "$tree/src/search" "$tree/src/session"
printf '#include <string>\n#include "core/error.hpp"\n' >"$tree/src/core/text.cpp"
printf '#include "core/error.hpp"\n#include "nas/dial.hpp"\n' >"$tree/src/nas/tcp.cpp"
printf '#include "core/text.hpp"\n' >"$tree/src/search/mdns.hpp"
printf '#include "search/mdns.hpp"\n#include "http/server.hpp"\n#include "install/plan.hpp"\n' \
    >"$tree/src/session/routes.cpp"
printf '#include "session/startup.hpp"\n' >"$tree/src/main.cpp"

"$lint" --floors "$tree" || {
    echo "FAILED: includes that point down were refused"
    exit 1
}

# One upward include (core -> session) and one across (search -> nas).
printf '#include "core/error.hpp"\n#include "session/session.hpp"\n' >"$tree/src/core/text.cpp"
printf '#include "nas/tcp.hpp"\n' >>"$tree/src/search/mdns.hpp"
if out=$("$lint" --floors "$tree" 2>&1); then
    echo "FAILED: an include up a floor passed"
    exit 1
fi
status=0
for want in 'src/core/text.cpp:2: includes "session/session.hpp"' \
    'src/search/mdns.hpp:2: includes "nas/tcp.hpp"'; do
    grep -qF -- "$want" <<<"$out" || {
        echo "FAILED: the refusal does not name $want: $out"
        status=1
    }
done
[ "$(grep -c . <<<"$out")" -eq 2 ] || {
    echo "FAILED: expected two findings: $out"
    status=1
}
[ "$status" -eq 0 ] && echo "refused: $out"
exit "$status"
