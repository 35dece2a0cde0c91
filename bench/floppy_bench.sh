#!/usr/bin/env bash
# Building the bundled example's floppy, side by side: `varnovp make-floppy` against what a
# shell does with mtools for the same result (mformat, mcopy of every file, the two batch files
# written by printf). Prints the mean wall time of each over RUNS runs. Not a test.
#
#   bench/floppy_bench.sh [BUILD_DIR] [RUNS]      (default: build/release, 20)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
RUNS=${2:-20}
VARNOVP=$BUILD/varnovp
for tool in "$VARNOVP" mformat mcopy mmd mlabel; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
export MTOOLS_SKIP_CHECK=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp -r "$ROOT/examples" "$WORK/examples"
mkdir -p "$WORK/out"
cp "$BUILD/boot/bootsect-fat.dat" "$WORK/examples/pc/ProgramData/Brelco/Varno/template/common/msdos/bootsect.dat"
MACHINE=$WORK/examples/machine.ini

# The files of the example image, as varnovp lays them out, to give mtools the same work.
"$VARNOVP" --machine "$MACHINE" make-floppy out/reference.img examples/example.cfg
REF=$WORK/out/reference.img
mkdir -p "$WORK/files"
( cd "$WORK/files" && mcopy -s -n -i "$REF" '::/*' . )
AUTOEXEC=$(mtype -i "$REF" ::/AUTOEXEC.BAT | tr -d '\r')
CONFIG=$(mtype -i "$REF" ::/CONFIG.SYS | tr -d '\r')
rm -f "$WORK/files/AUTOEXEC.BAT" "$WORK/files/CONFIG.SYS"

now() { date +%s%N; }

run_varnovp() {
    "$VARNOVP" --machine "$MACHINE" make-floppy out/bench.img examples/example.cfg
}

run_mtools() {
    local img=$WORK/out/mtools.img
    rm -f "$img"
    mformat -C -f 1440 -v CDBOOT -B "$BUILD/boot/bootsect-fat.dat" -i "$img" ::
    ( cd "$WORK/files" && mcopy -s -i "$img" ./* :: )
    printf '%s\n' "$AUTOEXEC" | sed 's/$/\r/' >"$WORK/AUTOEXEC.BAT"
    printf '%s\n' "$CONFIG" | sed 's/$/\r/' >"$WORK/CONFIG.SYS"
    mcopy -i "$img" "$WORK/AUTOEXEC.BAT" "$WORK/CONFIG.SYS" ::
}

measure() {  # NAME FUNCTION
    local start end i
    "$2" >/dev/null 2>&1  # warm up
    start=$(now)
    for ((i = 0; i < RUNS; i++)); do "$2" >/dev/null; done
    end=$(now)
    awk -v name="$1" -v ns=$((end - start)) -v runs="$RUNS" \
        'BEGIN { printf "%-34s %8.2f ms a floppy (%d runs)\n", name, ns / runs / 1e6, runs }'
}

cd "$WORK"
echo "example floppy: $(find "$WORK/files" -type f | wc -l) files plus AUTOEXEC.BAT and CONFIG.SYS"
measure "varnovp make-floppy" run_varnovp
measure "mformat + mcopy + shell" run_mtools
