#!/bin/bash
# The #include lines of src/ keep to the layers, with the exceptions the allow-list gives reasons for.
here=$(cd "$(dirname "$0")" && pwd)
command -v python3 >/dev/null || { echo "python3 missing"; exit 77; }
exec python3 "$here/layering.py" "${VARNO_SOURCE_DIR:-$here/../..}/src" "$here/layering-allow.txt"
