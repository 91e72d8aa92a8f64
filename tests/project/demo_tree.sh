# Sourced by the demo script's tests: demo_tree TREE SOURCE_DIR lays out a tree of its own for
# tools/demo.sh with stand-ins for the build and the root check; the test adds tests/nas/simnas
# (and what else the demo should meet) and runs the script with TREE/bin first on PATH.
# shellcheck shell=bash
demo_tree() {
    mkdir -p "$1/tools" "$1/tests/nas" "$1/build/demo/helper-images" "$1/bin"
    cp "$2/tools/demo.sh" "$1/tools/"
    touch "$1/build/demo/helper-images/helper-linux-amd64.tar.gz"
    printf '#!/bin/sh\nexit 0\n' >"$1/bin/cmake"
    printf '#!/bin/sh\necho 0\n' >"$1/bin/id"
    chmod +x "$1/bin/cmake" "$1/bin/id"
}
