#!/bin/sh
# Builds velmora and its tests when needed and runs every test.
set -eu
cd "$(dirname "$0")"
./scripts/prepare.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
