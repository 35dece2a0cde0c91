#!/usr/bin/env bash
# One source tree for both hosts: outside src/platform and src/emulation no source chooses code by
# host with the preprocessor. The few places that must are listed below with their reason.
set -euo pipefail
: "${VARNO_SOURCE_DIR:?}"
cd "$VARNO_SOURCE_DIR"

# path: why it needs a host test
allowed="
include/varnovp.h: the public header spells the export and calling-convention attributes of each host
src/dosenv/VarnoOperation.cpp: starting the imaging tool needs a command processor, which the emulated PC lacks
tests/dosenv/DosenvMachine.h: the emulated PC these tests describe exists on the Linux host only; on Windows they skip
"

hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(_WIN32|_WIN64|__MINGW32__|__MINGW64__|__linux__|__unix__|__CYGWIN__|_MSC_VER)' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
    src include tests fuzz bench 2>/dev/null |
    grep -vE '^(src/platform|src/emulation|tests/windows|tests/emulation)/' || true)

status=0
while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    if grep -q "^$file:" <<<"$allowed"; then
        echo "allowed: $hit"
    else
        echo "FAIL: host-specific preprocessor test outside src/platform and src/emulation: $hit"
        status=1
    fi
done <<<"$hits"
[ $status -eq 0 ] && echo "no unlisted host-specific #if outside src/platform and src/emulation"
exit $status
