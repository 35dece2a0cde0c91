#!/bin/bash
# `varnovp disks` prints an extended chain of 100 logical drives in full, each with its start,
# size and type. sfdisk reads no more than 60 partitions: it judges the first of them, the
# chain's own layout the rest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need sfdisk python3
mkdir -p "$WORK/c"
# The extended partition at 2048; logical drive i has its table at 2048 + 4096 i and its 2048
# sectors (type 06) 2048 sectors further on.
python3 - "$WORK/d0.img" <<'PY'
import struct, sys
count, extended = 100, 2048
def entry(kind, start, size):
    return bytes([0, 0, 0, 0, kind, 0, 0, 0]) + struct.pack('<II', start, size)
with open(sys.argv[1], 'wb') as image:
    image.truncate(512 * (extended + count * 4096 + 4096))
    def sector(at, entries):
        table = bytearray(512)
        for slot, e in enumerate(entries):
            table[446 + 16 * slot:462 + 16 * slot] = e
        table[510:512] = b'\x55\xaa'
        image.seek(512 * at)
        image.write(table)
    sector(0, [entry(0x0F, extended, count * 4096)])
    for i in range(count):
        link = [entry(0x05, (i + 1) * 4096, 4096)] if i + 1 < count else []
        sector(extended + i * 4096, [entry(0x06, 2048, 2048)] + link)
PY
printf '[machine]\nwindows = XP\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' > "$WORK/pc.ini"
"$V" --machine "$WORK/pc.ini" disks > "$WORK/out.txt"
for i in $(seq 0 99); do echo "$((2048 + i * 4096 + 2048)) 2048 06"; done > "$WORK/want.txt"
grep -E '^ +partition .*type=06' "$WORK/out.txt" |
  sed 's/.* start=\([0-9]*\) count=\([0-9]*\) type=\([0-9a-f]*\).*/\1 \2 \3/' > "$WORK/got.txt"
if ! diff -u "$WORK/want.txt" "$WORK/got.txt" || grep -q '\.\.\.' "$WORK/out.txt"; then
  echo "the chain is not printed in full"; tail -20 "$WORK/out.txt"; exit 1
fi
sfdisk -d "$WORK/d0.img" 2> /dev/null | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\), type=6.*/\1 \2 06/p' > "$WORK/peer.txt"
[ -s "$WORK/peer.txt" ] && head -n "$(wc -l < "$WORK/peer.txt")" "$WORK/want.txt" | diff -u - "$WORK/peer.txt" ||
  { echo "sfdisk reads the chain otherwise"; exit 1; }
echo "100 logical drives listed"
# The JSON form nests the same chain in full.
"$V" --machine "$WORK/pc.ini" disks --json > "$WORK/out.json"
python3 - "$WORK/out.json" "$WORK/want.txt" <<'PY'
import json, sys
got = []
def walk(node):
    assert "truncated" not in node, node
    if node["kind"] == "partition" and node["type"] == "06":
        got.append("%d %d 06" % (node["start"], node["count"]))
    for child in node["children"]:
        walk(child)
walk(json.load(open(sys.argv[1]))["fixed"][0]["tree"])
want = open(sys.argv[2]).read().split("\n")[:-1]
sys.exit(0 if got == want else "the JSON chain differs: %d of %d" % (len(got), len(want)))
PY
echo "100 logical drives in the JSON form"
