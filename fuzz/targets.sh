# Shared by the fuzz scripts (sourced): the targets of a run and their
# dictionaries. Needs $fuzz, the fuzz/ directory.
TARGETS="${FUZZ_TARGETS:-line-reader relay download direct-header chat-text arguments}"
JOBS=2

dictionary() {
    case "$1" in
    download | direct-header) echo "$fuzz/dict/header.dict" ;;
    *) echo "$fuzz/dict/$1.dict" ;;
    esac
}

# Runs one target: fuzz-$1 of $build in directory $2, its output in file
# $3, with the libFuzzer arguments that follow; the sanitizers stop at the
# first report. Sets status (libFuzzer's exit status), runs, rate and last
# (the final cov/ft/corpus figures).
fuzz_target() {
    target="$1"
    dir="$2"
    log="$3"
    shift 3
    dict="$(dictionary "$target")"
    [ -f "$dict" ] && set -- -dict="$dict" "$@"
    status=0
    (cd "$dir" &&
        ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:disable_coredump=1:detect_stack_use_after_return=1" \
            UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
            "$build/fuzz-$target" "$@" >"$log" 2>&1) || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
    last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/')"
}

# Calls `run TARGET` for every target, $JOBS at a time; fails when any run
# failed.
run_targets() {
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
    [ "$failed" -eq 0 ]
}
