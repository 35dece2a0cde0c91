#!/usr/bin/env bash
# Preparing a virtual partition of SIZE MB on a 2 GB FAT32 drive C: whose free space is cut into
# 4 MB holes, on an XP and a Windows 98 emulated PC: `varnovp make-vp` (create, make contiguous,
# sector 0, fill from the configuration) against `mcopy` of a file of the same size onto the same
# volume. Prints the wall time of each and the runs the partition file ends in. Not a test.
#
#   bench/make_vp_bench.sh [BUILD_DIR] [SIZE_MB]      (default: build/release, 500)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
SIZE=${2:-500}
VARNOVP=$BUILD/varnovp
for tool in "$VARNOVP" mcopy mdel mshowfat sfdisk mkfs.fat; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
export MTOOLS_SKIP_CHECK=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
head -c 4M /dev/urandom >"$WORK/hole"
head -c "${SIZE}M" /dev/urandom >"$WORK/big"

now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

for windows in XP 98; do
    pc=$WORK/$windows
    "$ROOT/scripts/make-demo-disk.sh" "$pc" --fat 32 --size 2048 --geometry 255/63 --windows "$windows" \
        --boot-sector "$BUILD/boot/bootsect-fat.dat" >/dev/null
    part="$pc/disk.img@@$((2048 * 512))"
    for i in $(seq 1 200); do mcopy -i "$part" "$WORK/hole" "::H$i"; done
    for i in $(seq 1 2 200); do mdel -i "$part" "::H$i"; done
    cp "$pc/disk.img" "$WORK/fragmented.img"

    start=$(now)
    (cd "$pc" && "$VARNOVP" --machine machine.ini make-vp "$SIZE" 'D:\virtual-partition.cfg' --no-write-mbr >/dev/null)
    vp=$(ms "$start" "$(now)")
    runs=$(mshowfat -i "$part" ::VAVADURE.DAT | grep -o '<' | wc -l)

    start=$(now)
    mcopy -i "$WORK/fragmented.img@@$((2048 * 512))" "$WORK/big" ::BIG.DAT
    copy=$(ms "$start" "$(now)")
    printf '%-3s make-vp %s MB: %6d ms (partition file in %d run)   mcopy of %s MB: %6d ms\n' \
        "$windows" "$SIZE" "$vp" "$runs" "$SIZE" "$copy"
done
