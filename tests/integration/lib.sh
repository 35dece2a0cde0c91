# shellcheck shell=bash
# Shared by the script tests: the build to test, tool checks, a scratch directory, counted
# failures and the FAT verdict. Sourced first, after the script's own `set` line:
#     source "$(dirname "$0")/lib.sh"
# It leaves the shell options to the script (some check exit statuses by hand).

: "${VARNO_BINARY_DIR:?VARNO_BINARY_DIR must name the build directory}"
: "${VARNO_SOURCE_DIR:?VARNO_SOURCE_DIR must name the source directory}"
PATH=$PATH:/usr/sbin:/sbin
V=$VARNO_BINARY_DIR/varnovp
export MTOOLS_SKIP_CHECK=1

# need TOOL...: a test that lacks a tool cannot run, which CTest is told as a skip (exit 77),
# never as a pass. A missing part of our own build is a failure instead: see need_build.
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}

# need_build FILE...: parts of this build the test runs; missing, they are a failure.
need_build() {
    local file
    for file in "$@"; do
        [ -e "$file" ] || { echo "FAIL: $file is missing: build it first" >&2; exit 1; }
    done
}
need_build "$V"

# The scratch directory, named after the script and removed however it ends. The failure log
# lives beside it, so that a test may empty WORK and a subshell's failures still count.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-$(basename "$0" .test.sh).XXXXXX")
FAILURE_LOG=$WORK.failures
: >"$FAILURE_LOG"
trap 'rm -rf "$WORK" "$FAILURE_LOG"' EXIT
REPORTED=0

# fail WHAT: records a failure and goes on.
fail() {
    echo "FAIL: $*" >&2
    echo "$*" >>"$FAILURE_LOG"
}
# failures: how many so far.
failures() { wc -l <"$FAILURE_LOG"; }
# pass WHAT: closes a group of checks, naming it "ok" only when none of them failed.
pass() {
    local now
    now=$(failures)
    if [ "$now" -eq "$REPORTED" ]; then echo "ok: $*"; else echo "not ok: $*"; fi
    REPORTED=$now
}
# finish [TEXT]: the script's end: exit 1 when anything failed, else TEXT.
finish() {
    local count
    count=$(failures)
    if [ "$count" -ne 0 ]; then
        echo "$count check(s) failed" >&2
        exit 1
    fi
    echo "${1:-all checks passed}"
    exit 0
}

# fsck_clean IMG [WHAT]: fsck.fat -n has nothing to say beyond its version and summary lines, and
# `varnovp check` gives the same verdict, so that our checker is held to the peer on every image
# the tests write. Otherwise records a failure naming WHAT (and goes on, as fail does).
fsck_clean() {
    local img=$1 what=${2:-$1} out status=0 extra ours=0 said
    out=$(fsck.fat -n "$img" 2>&1) || status=$?
    extra=$(grep -v -e '^fsck.fat ' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' <<<"$out" || true)
    said=$("$V" check "$img" 2>&1) || ours=$?
    if [ "$status" -ne 0 ] || [ -n "$extra" ]; then
        fail "$what: fsck.fat -n finds problems"
        sed 's/^/    fsck: /' <<<"$out" >&2
        [ "$ours" -ne 0 ] || fail "$what: varnovp check finds none of them: $said"
    elif [ "$ours" -ne 0 ]; then
        fail "$what: varnovp check (status $ours) disagrees with a clean fsck.fat -n"
        sed 's/^/    check: /' <<<"$said" >&2
    fi
    return 0
}

# check_agrees IMG WHAT: for an image that may rightly be damaged (an interrupted write), varnovp
# check gives the verdict of fsck.fat -n all the same: clean, or not.
check_agrees() {
    local out theirs=clean ours=clean
    out=$(fsck.fat -n "$1" 2>&1) || theirs=damaged
    if grep -qv -e '^fsck.fat ' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' <<<"$out"; then theirs=damaged; fi
    "$V" check "$1" >/dev/null 2>&1 || ours=damaged
    [ "$ours" = "$theirs" ] || fail "$2: varnovp check says $ours, fsck.fat -n says $theirs"
    return 0
}
