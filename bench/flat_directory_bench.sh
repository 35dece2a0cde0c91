#!/usr/bin/env bash
# Many files into one FAT32 directory: 5,000, 20,000 and 60,000 8.3 names and 1,000 and 3,000 long
# names whose aliases all collide (tails up to ~2999), with `varnovp copy`, and optionally the
# same with a second varnovp binary and with mcopy. Prints wall time and peak memory of each
# (one run; the inputs on tmpfs when /dev/shm is there). Not a test.
#
#   bench/flat_directory_bench.sh [VARNOVP] [OTHER_VARNOVP] [--mcopy]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VARNOVP=${1:-$ROOT/build/release/varnovp}
OTHER=${2:-}
MCOPY=${3:-}
export MTOOLS_SKIP_CHECK=1 LC_ALL=C
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$base/varno-flat.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
python3 - <<'PY'
import os
for n in (5000, 20000, 60000):
    os.makedirs("short%d" % n)
    for i in range(n):
        open("short%d/F%07d.DAT" % (n, i), "wb").close()
for n in (1000, 3000):
    os.makedirs("long%d" % n)
    for i in range(n):
        open("long%d/A long file name number %05d.text" % (n, i), "wb").close()
PY
measure() {  # LABEL COMMAND...
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt || { echo "$label: failed: $(tail -1 err.txt)"; return; }
    read -r seconds kib <time.txt
    printf '%-28s %8s s %8s KiB\n' "$label" "$seconds" "$kib"
}
for d in short5000 short20000 short60000 long1000 long3000; do
    "$VARNOVP" mkfs --fat 32 --size 2G ours.img >/dev/null
    measure "$d varnovp" "$VARNOVP" copy ours.img $d ::/
    if [ -n "$OTHER" ]; then
        "$OTHER" mkfs --fat 32 --size 2G other.img >/dev/null
        measure "$d other varnovp" "$OTHER" copy other.img $d ::/
    fi
    if [ "$MCOPY" = --mcopy ]; then
        rm -f theirs.img
        mkfs.fat -C -F 32 theirs.img $((2 * 1024 * 1024)) >/dev/null
        measure "$d mcopy" mcopy -s -i theirs.img $d ::/
    fi
    rm -f ours.img other.img theirs.img
done
