#!/bin/sh
# The fault and load suite alone: builds what is missing, then runs the
# tests labelled "faults" (each alone, as they load both cores). Extra
# arguments go to ctest; -V shows the figures each test prints.
set -eu
cd "$(dirname "$0")/../.."
./scripts/prepare.sh
cd build
ctest -L faults --output-on-failure "$@"
