#!/usr/bin/env bash
# The Windows side of the OS door offers every name that its Linux side declares.
set -euo pipefail
: "${VARNO_SOURCE_DIR:?}"
exec python3 "$VARNO_SOURCE_DIR/tests/windows/win32api_parity.py" "$VARNO_SOURCE_DIR" \
    "${VARNO_CXX:-i686-w64-mingw32-g++-posix}"
