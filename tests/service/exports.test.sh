#!/bin/bash
# The shared library exports exactly the functions that include/varnovp.h declares, and the
# Windows .def lists the same names.
set -euo pipefail
library="$VARNO_BINARY_DIR/libvarnovp.so"
header="$VARNO_SOURCE_DIR/include/varnovp.h"
def="$VARNO_SOURCE_DIR/src/service/varnovp.def"
[ -f "$library" ] || { echo "missing $library"; exit 1; }

declared=$(sed -n 's/^VARNOVP_API[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
listed=$(awk '/^EXPORTS/ { on = 1; next } on && NF { print $1 }' "$def" | sort)
exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)

status=0
[ -n "$declared" ] || { echo "no exports found in $header"; status=1; }
if [ "$declared" != "$listed" ]; then
    echo "include/varnovp.h and varnovp.def differ:"
    diff <(echo "$declared") <(echo "$listed") || true
    status=1
fi
if [ "$declared" != "$exported" ]; then
    echo "libvarnovp.so exports other symbols than include/varnovp.h declares:"
    diff <(echo "$declared") <(echo "$exported") || true
    status=1
fi
exit $status
