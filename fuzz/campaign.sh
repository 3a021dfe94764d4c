#!/bin/sh
# A longer fuzzing campaign: every target of BUILD_DIR for SECONDS (default
# 300), two at a time, each growing its corpus in WORK_DIR/<target>/corpus
# from the seeds of fuzz/corpus/<target>/ (an existing WORK_DIR is carried
# on). Logs, findings and a summary (executions, exec/s, cov, ft, corpus)
# stay in WORK_DIR; nothing is written to the source tree.
# Usage: fuzz/campaign.sh BUILD_DIR [SECONDS] [WORK_DIR]
#   (default WORK_DIR: /tmp/velmora-fuzz-campaign). FUZZ_TARGETS="a b" runs
#   only those targets (both scripts).
set -eu
[ "$#" -ge 1 ] || {
    echo "usage: $0 BUILD_DIR [SECONDS] [WORK_DIR]" >&2
    exit 2
}
build="$(cd "$1" && pwd)"
seconds="${2:-300}"
work="${3:-/tmp/velmora-fuzz-campaign}"
fuzz="$(cd "$(dirname "$0")" && pwd)"

. "$fuzz/targets.sh"

run() {
    target="$1"
    dir="$work/$target"
    mkdir -p "$dir/corpus" "$dir/findings"
    cp -n "$fuzz/corpus/$target/"* "$dir/corpus/"
    dict="$(dictionary "$target")"
    set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/findings/" "$dir/corpus"
    [ -f "$dict" ] && set -- -dict="$dict" "$@"
    status=0
    (cd "$dir" &&
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:disable_coredump=1:detect_stack_use_after_return=1" \
            UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
            "$build/fuzz-$target" "$@" >"$dir/log" 2>&1) || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")"
    last="$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/')"
    verdict=clean
    [ "$status" -eq 0 ] || verdict="FAILED (status $status, see $dir/log)"
    echo "$target: ${runs:-?} runs, ${rate:-?}/s, $last, $verdict" | tee -a "$work/summary"
    [ "$status" -eq 0 ]
}

mkdir -p "$work"
echo "== $(date -u '+%Y-%m-%d %H:%M') $seconds s per target, $build" >>"$work/summary"
failed=0
set -- $TARGETS
while [ "$#" -gt 0 ]; do
    pids=""
    for _ in $(seq "$JOBS"); do
        [ "$#" -gt 0 ] || break
        run "$1" &
        pids="$pids $!"
        shift
    done
    for pid in $pids; do
        wait "$pid" || failed=1
    done
done
exit "$failed"
