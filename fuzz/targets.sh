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
