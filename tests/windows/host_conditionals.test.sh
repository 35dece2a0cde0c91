#!/usr/bin/env bash
# One source tree for both hosts: outside the OS door (src/os), src/platform and src/emulation no
# library source chooses code by host with the preprocessor. The few places that must are listed
# below with their reason.
# (Tests may: a test decides itself what it can check on each host.)
set -euo pipefail
: "${VARNO_SOURCE_DIR:?}"
cd "$VARNO_SOURCE_DIR"

# path: why it needs a host test
allowed="
include/varnovp.h: the public header spells the export attributes of each host
src/dosenv/VarnoOperation.cpp: starting the imaging tool needs a command processor, which the emulated PC lacks
src/core/TraceStack.cpp: the trace file's line end is the host's text convention (CR LF on Windows)
src/core/ProcessorTraceStackWin32.cpp: walking saved frame pointers from a CONTEXT needs the i386 registers of a real 32-bit thread
"

hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(_WIN32|_WIN64|__MINGW32__|__MINGW64__|__linux__|__unix__|__CYGWIN__|_MSC_VER)' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
    src include 2>/dev/null | grep -vE '^src/(os|platform|emulation)/' || true)

status=0
while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    if grep -q "^$file:" <<<"$allowed"; then
        echo "allowed: $hit"
    else
        echo "FAIL: host-specific preprocessor test outside src/os, src/platform and src/emulation: $hit"
        status=1
    fi
done <<<"$hits"
[ $status -eq 0 ] && echo "no unlisted host-specific #if outside src/os, src/platform and src/emulation"
exit $status
