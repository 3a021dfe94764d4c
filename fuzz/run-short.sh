#!/bin/sh
# Runs every fuzz target of BUILD_DIR (configured with -DVELMORA_FUZZ=ON) for
# a short time, two at a time, each from a scratch copy of its seed corpus in
# fuzz/corpus/<target>/ with its dictionary from fuzz/dict/. Fails when any
# target finds a crash, a leak, a sanitizer report or a broken expectation;
# the input and the log of each failure are kept under
# BUILD_DIR/fuzz-findings/<target>/.
# Usage: fuzz/run-short.sh BUILD_DIR [SECONDS_PER_TARGET] (default 20);
# FUZZ_TARGETS="a b" runs only those targets.
set -eu
[ "$#" -ge 1 ] || {
    echo "usage: $0 BUILD_DIR [SECONDS_PER_TARGET]" >&2
    exit 2
}
build="$(cd "$1" && pwd)"
seconds="${2:-20}"
fuzz="$(cd "$(dirname "$0")" && pwd)"

. "$fuzz/targets.sh"

for target in $TARGETS; do
    [ -x "$build/fuzz-$target" ] || {
        echo "run-short: $build/fuzz-$target is missing (configure with -DVELMORA_FUZZ=ON)" >&2
        exit 2
    }
done

findings="$build/fuzz-findings"
rm -rf "$findings"
mkdir -p "$findings"
scratch="$(mktemp -d /tmp/velmora-fuzz-short-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT INT TERM

# One target: its seeds, then mutations for $seconds. libFuzzer exits
# non-zero on a crash, a leak, a sanitizer report (halt_on_error) or a
# timeout of one input (-timeout). Without the entropic schedule: in an
# unoptimised build its bookkeeping takes more than half of each run, and a
# short run gains more from twice the executions (the long campaign in
# README.md keeps it).
run() {
    target="$1"
    work="$scratch/$target"
    out="$findings/$target"
    mkdir -p "$work/corpus" "$out"
    cp "$fuzz/corpus/$target/"* "$work/corpus/"
    fuzz_target "$target" "$work" "$out/log" -max_total_time="$seconds" -entropic=0 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "$work/corpus"
    if [ "$status" -ne 0 ]; then
        echo "run-short: $target FAILED (status $status), log and input in $out:" >&2
        grep -E -A 3 'expectation broken|ERROR: |runtime error|Test unit written' "$out/log" | head -n 30 >&2 || true
        return 1
    fi
    echo "run-short: $target: ${runs:-?} runs, ${rate:-?}/s, $last"
    rm -rf "$out"
}

failed=0
run_targets || failed=1
rmdir "$findings" 2>/dev/null || true
[ "$failed" -eq 0 ] || {
    echo "run-short: failures above" >&2
    exit 1
}
