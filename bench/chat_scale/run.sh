#!/bin/sh
# The chat relay at scale against a socat relay; see bench/README.md.
# Usage: bench/chat_scale/run.sh [RUNS] [chat_load options...]
# Needs root (the relay runs in a mount namespace with a tmpfs on /opt).
set -eu
cd "$(dirname "$0")/../.."
RUNS="${1:-3}"
[ $# -gt 0 ] && shift

./scripts/prepare.sh
if ! command -v socat >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q socat >&2
fi
OUT=build/bench
mkdir -p "$OUT"
g++ -std=c++20 -O2 -Wall -Wextra -o "$OUT/chat_load" bench/chat_scale/chat_load.cpp

i=1
while [ "$i" -le "$RUNS" ]; do
    echo "== run $i of $RUNS"
    "$OUT/chat_load" run build/velmora "$@"
    i=$((i + 1))
done
