#!/bin/bash
# `varnovp disks` on an emulated XP and Windows 98 PC: the partitions it lists are exactly the
# ones sfdisk wrote, with the same starts, sizes and types, and the drives' sizes follow the
# rules of each access method.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need sfdisk
mkdir -p "$WORK/c"
truncate -s 10G "$WORK/d0.img"
sfdisk --no-reread --no-tell-kernel "$WORK/d0.img" > /dev/null <<'TABLE'
label: dos
start=2048,size=20480,type=83,bootable
start=22528,size=16777216,type=f
start=16799744,size=204800,type=7
start=24576,size=8192,type=6
start=34816,size=8192,type=c
start=45056,size=16384,type=b
TABLE
for windows in XP 98; do
  printf '[machine]\nwindows = %s\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' "$windows" > "$WORK/pc.ini"
  "$V" --machine "$WORK/pc.ini" disks > "$WORK/out.txt"
  # sfdisk's view: start size type (primaries, then logicals)
  sfdisk -d "$WORK/d0.img" | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\), type=\([0-9a-f]*\).*/\1 \2 \3/p' |
    while read -r s n t; do printf '%s %s %02x\n' "$s" "$n" "0x$t"; done > "$WORK/want.txt"
  # ours: the primaries and extended partition of the master table, then the logical partitions
  awk '/^  +(partition|extended) /{ split($0, f, " "); for (i in f) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
        line = v["start"] " " v["count"] " " v["type"]; if ($0 ~ /^    (partition|extended) /) print line > "'"$WORK"'/p.txt"; else print line > "'"$WORK"'/l.txt" }' "$WORK/out.txt"
  cat "$WORK/p.txt" "$WORK/l.txt" > "$WORK/got.txt"
  if ! diff -u "$WORK/want.txt" "$WORK/got.txt"; then
    echo "partition tree on $windows differs from sfdisk"; cat "$WORK/out.txt"; exit 1
  fi
  if [ "$windows" = XP ]; then
    grep -q '^Total Sectors            20971520$' "$WORK/out.txt" || { echo "NT count"; cat "$WORK/out.txt"; exit 1; }
  else
    # Int 13h sees 1024 whole cylinders; the extended count is the disk's.
    grep -q '^Int 13h$' "$WORK/out.txt" && grep -q '^Extended Int 13h (Active)$' "$WORK/out.txt" &&
      grep -q '^Total Sectors            16450560$' "$WORK/out.txt" &&
      grep -q '^Total Sectors            20971520$' "$WORK/out.txt" || { echo "98 counts"; cat "$WORK/out.txt"; exit 1; }
  fi
done
echo "2 passed, 0 failed"
