#!/bin/sh
# Builds the tests and the program with clang and sanitizers, runs them and
# fails on a failing test or on any sanitizer report, of the test binary or
# of a velmora process that a test started:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, every test,
#               then a short run of every fuzz target (fuzz/run-short.sh),
#               which are built there too;
#   build-tsan  ThreadSanitizer, the relay and platform-layer tests.
# Usage: scripts/sanitize.sh [asan|tsan]... (both when none is named).
# Extra CMake arguments for a first configure of build-asan may come in
# ASAN_CMAKE_ARGS.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

export CC=clang-14 CXX=clang++-14
# Without optimisation: the builds take a third of the time, and the tests
# wait on sockets far more than they compute.
BUILD_TYPE=Debug

# Tests left out, each with its reason. ctest -E patterns, joined with "|".
# - ReceiverAccept.FailingAcceptPausesAndRecovers leaves the process no free
#   descriptor on purpose; the sanitizer runtime needs some for its own work
#   (the vptr check probes memory through a pipe, a report opens its log),
#   fails there and reports an error that is not the program's.
ASAN_EXCLUDE='^ReceiverAccept\.FailingAcceptPausesAndRecovers$'

# The load test of the fault suite starts two client processes per transfer,
# and a sanitized process starts slowly: here it moves a quarter of the
# thousand transfers of the normal suite, the same paths in a quarter of the
# time.
ASAN_LOAD_TRANSFERS=250

# The code that runs on several threads at once: the platform layer, the
# relay and the direct receiver (in-process and the binary, with their
# teardown), and the chat client, whose window and network run on threads
# of their own.
TSAN_INCLUDE='^(Connection|Workers|Connect|Listener|Reader|Writer|KernelCopy|ErrorValues|Classify|RelayStart|RelayTest|RelayBinary|RelayTeardown|DropBoxTest|DropBoxEndToEnd|DropBoxRestart|ChatRelayTest|ChatEvent|ChatRelayBinary|ReceiverTest|DirectReceive|DirectBinary|ReceiverTeardown|ChatClient|ChatWindowE2E)\.'

# Runs ctest in build dir $1 with the given ctest arguments; the sanitizer
# options come from the caller's environment. Reports go to files under
# $1/sanitizer-reports, one per process, so those of child processes are
# seen too.
run_suite() {
    dir="$1"
    shift
    reports="$root/$dir/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    status=0
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@") || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
        for report in "$reports"/*; do
            echo "==== $report" >&2
            cat "$report" >&2
        done
        echo "sanitize: $dir: sanitizer reports above" >&2
        status=1
    fi
    return "$status"
}

asan() {
    # A build dir made before the fuzz targets were part of it gets them.
    if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^VELMORA_FUZZ:BOOL=ON$' build-asan/CMakeCache.txt; then
        cmake -S . -B build-asan -DVELMORA_FUZZ=ON >&2
    fi
    # shellcheck disable=SC2086
    BUILD_DIR=build-asan ./scripts/prepare.sh -DCMAKE_BUILD_TYPE=$BUILD_TYPE \
        -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON ${ASAN_CMAKE_ARGS:-}
    reports="$root/build-asan/sanitizer-reports"
    asan_status=0
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:disable_coredump=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report" \
    UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
    VELMORA_LOAD_TRANSFERS=$ASAN_LOAD_TRANSFERS \
        run_suite build-asan -E "$ASAN_EXCLUDE" || asan_status=1
    ./fuzz/run-short.sh build-asan || asan_status=1
    return "$asan_status"
}

tsan() {
    # The fault suite does not run here: it is not built.
    BUILD_DIR=build-tsan ./scripts/prepare.sh -DCMAKE_BUILD_TYPE=$BUILD_TYPE -DVELMORA_SANITIZE=thread \
        -DVELMORA_FAULT_SUITE=OFF
    reports="$root/build-tsan/sanitizer-reports"
    TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:disable_coredump=1:second_deadlock_stack=1:log_path=$reports/report" \
        run_suite build-tsan -R "$TSAN_INCLUDE"
}

[ "$#" -gt 0 ] || set -- asan tsan
failed=0
for suite in "$@"; do
    case "$suite" in
    asan) asan || failed=1 ;;
    tsan) tsan || failed=1 ;;
    *)
        echo "usage: $0 [asan|tsan]..." >&2
        exit 2
        ;;
    esac
done
exit "$failed"
