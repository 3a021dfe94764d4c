#!/bin/sh
# Shared set-up of run.sh and test.sh: installs the Debian packages the build
# and the tests need when any is missing, then configures and builds into
# build/ (incrementally after the first time).
set -eu
cd "$(dirname "$0")/.."

PACKAGES="g++ cmake make libasio-dev libgtest-dev libgmock-dev libncurses-dev tmux util-linux procps clang-14 libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing" >&2
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q >&2
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q $missing >&2
fi

BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@" >&2
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" >&2
