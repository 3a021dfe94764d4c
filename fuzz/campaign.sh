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
    fuzz_target "$target" "$dir" "$dir/log" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus"
    verdict=clean
    [ "$status" -eq 0 ] || verdict="FAILED (status $status, see $dir/log)"
    echo "$target: ${runs:-?} runs, ${rate:-?}/s, $last, $verdict" | tee -a "$work/summary"
    [ "$status" -eq 0 ]
}

mkdir -p "$work"
echo "== $(date -u '+%Y-%m-%d %H:%M') $seconds s per target, $build" >>"$work/summary"
run_targets
