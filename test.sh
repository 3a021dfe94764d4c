#!/bin/sh
# Builds velmora and its tests when needed and runs every test, then the
# tests of the sanitizer builds (scripts/sanitize.sh). Arguments go to the
# normal suite's ctest and skip the sanitizer builds (./test.sh -R Relay).
set -eu
cd "$(dirname "$0")"
./scripts/prepare.sh
(cd build && ctest --output-on-failure -j "$(nproc)" "$@")
if [ "$#" -eq 0 ]; then
    ./scripts/sanitize.sh
fi
