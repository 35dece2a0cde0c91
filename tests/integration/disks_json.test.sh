#!/bin/bash
# `varnovp disks --json` against sfdisk -J on a disk with primary, extended and logical
# partitions: every table entry that sfdisk lists (start, size, type, bootable) is a node of the
# tree, and no other; the FAT label matches what mkfs.fat wrote; a usage error exits 64.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need sfdisk mkfs.fat python3
mkdir -p "$WORK/c"
truncate -s 64M "$WORK/d0.img"
sfdisk -q "$WORK/d0.img" <<'TABLE'
label: dos
start=2048, size=20480, type=6, bootable
start=22528, size=40960, type=5
start=24576, size=8192, type=e
start=34816, size=8192, type=1
start=45056, size=4096, type=b
start=63488, size=2048, type=c
TABLE
mkfs.fat -n 'DATA-1 X' --offset 2048 "$WORK/d0.img" 10240 > /dev/null 2>&1
printf '[machine]\nwindows = XP\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' > "$WORK/pc.ini"
"$V" --machine "$WORK/pc.ini" disks --json > "$WORK/ours.json"
sfdisk -J "$WORK/d0.img" > "$WORK/peer.json"
python3 - "$WORK/ours.json" "$WORK/peer.json" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))
peer = json.load(open(sys.argv[2]))["partitiontable"]
assert len(ours["fixed"]) == 1 and ours["floppy"] == [] and ours["dynamicVolumes"] == [], ours.keys()
drive = ours["fixed"][0]
assert "Total Sectors            131072" in drive["diagnostic"], drive["diagnostic"]
root = drive["tree"]
assert root["kind"] == "master" and root["start"] == 0 and root["count"] == 131072, root
entries, labels = [], {}
def walk(node):
    # The links of an extended chain are table entries that sfdisk does not list.
    if node["kind"] in ("partition", "extended"):
        entries.append((node["start"], node["count"], int(node["type"], 16), node["active"]))
    if "label" in node:
        labels[node["start"]] = node["label"]
    for child in node["children"]:
        walk(child)
walk(root)
want = sorted((p["start"], p["size"], int(p["type"], 16), bool(p.get("bootable"))) for p in peer["partitions"])
if sorted(entries) != want:
    sys.exit("entries differ:\n ours %s\n peer %s" % (sorted(entries), want))
if labels != {2048: 'DATA-1 X'}:
    sys.exit("labels: %s" % labels)
print("%d entries as sfdisk lists them" % len(want))
PY
status=0
"$V" --machine "$WORK/pc.ini" disks --json extra > /dev/null 2>&1 || status=$?
[ "$status" = 64 ] || { echo "disks --json with an argument: status $status"; exit 1; }
