#!/usr/bin/env bash
# varnovp mkfs over a sweep of sizes (FAT12 sample, the cluster-size steps and the sizes where
# the table search settles on a table too short), each judged by fsck.fat -n; then images that
# mkfs.fat makes with 2,048- and 4,096-byte sectors, whose root ends inside a sector, filled by
# varnovp and judged by fsck.fat and mtools. VARNO_LONG_TESTS=1: every FAT12 size and every
# short-table FAT16 size.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
need python3 mkfs.fat fsck.fat mdir

all=
[ "${VARNO_LONG_TESTS:-0}" = 1 ] && all=--all
python3 "$VARNO_SOURCE_DIR/tests/integration/mkfs_sweep.py" "$V" "$WORK/sweep" $all || fail "mkfs sweep"

mkdir "$WORK/many"
for i in $(seq 1 240); do echo "$i" >"$WORK/many/F$i.TXT"; done
for sector in 2048 4096; do
    img=$WORK/large$sector.img
    mkfs.fat -C -S $sector "$img" 1440 >/dev/null
    "$V" ls "$img" >/dev/null || fail "$sector-byte sectors: ls refused the image"
    # The root is filled until it is full: the copy stops there with its error.
    if "$V" copy "$img" "$WORK"/many/* ::/ 2>/dev/null; then fail "$sector-byte sectors: 240 files fit a 224-entry root"; fi
    "$V" mkdir "$img" ::/ANOTHER 2>/dev/null && fail "$sector-byte sectors: mkdir in a full root succeeded"
    fsck_clean "$img" "$sector-byte sectors"
    ours=$("$V" ls "$img" | wc -l)
    theirs=$(mdir -b -i "$img" :: | wc -l)
    [ "$ours" = "$theirs" ] && [ "$ours" -gt 0 ] || fail "$sector-byte sectors: ls lists $ours entries, mdir $theirs"
    n=$(fsck.fat -n "$img" | sed -n 's/.*: \([0-9]*\) files.*/\1/p')
    [ "$n" = "$ours" ] || fail "$sector-byte sectors: fsck.fat counts $n files, ls $ours"
done
finish "mkfs sweep and large-sector images: all judged clean"
