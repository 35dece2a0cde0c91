#!/usr/bin/env bash
# `varnovp disks --svg` against sfdisk -d on a disk with primary entries, an extended partition
# holding a chain of a dozen logical drives and free gaps: every entry sfdisk lists is one box of
# its start, size, type and active flag, drawn to scale; the chain's rows stay bounded; the
# picture is well-formed (xmllint) and the same twice. The demo disk after make-vp: its entries
# are sfdisk's, the virtual partition drawn a row below its host partition, within it.
set -euo pipefail
bin="${VARNO_BINARY_DIR:?}/varnovp"
for tool in sfdisk xmllint python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/varno-disks-svg.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/c"
truncate -s 64M "$work/d0.img"
{
    echo "label: dos"
    echo "start=2048, size=10240, type=6"
    echo "start=14336, size=81920, type=5"
    for i in $(seq 0 11); do echo "start=$((16384 + i * 6144)), size=4096, type=$([ $((i % 2)) = 0 ] && echo e || echo 1)"; done
    echo "start=100352, size=20480, type=c, bootable"
} | sfdisk -q "$work/d0.img"
printf '[machine]\nwindows = XP\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' >"$work/pc.ini"
"$bin" --machine "$work/pc.ini" disks --svg "$work/one.svg" >/dev/null
"$bin" --machine "$work/pc.ini" disks --svg "$work/two.svg" >/dev/null
cmp "$work/one.svg" "$work/two.svg"
xmllint --noout "$work/one.svg"
sfdisk -d "$work/d0.img" >"$work/peer.txt"
python3 - "$work/one.svg" "$work/peer.txt" <<'PY'
import re, sys, xml.etree.ElementTree as ET
ns = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
drive = [g for g in root.iter(ns + "g") if g.get("id") == "drive-0"]
assert len(drive) == 1, "one drive group"
drive = drive[0]
sectors = int(drive.get("data-sectors"))
assert sectors == 131072, sectors
boxes = [r for r in drive.iter(ns + "rect")]
entries, ys = [], set()
for r in boxes:
    start, count = int(r.get("data-start")), int(r.get("data-count"))
    x, w = int(r.get("x")), int(r.get("width"))
    # To scale: 640 pixels for the disk, from x = 10.
    if x != 10 + start * 640 // sectors or w != max(1, (start + count) * 640 // sectors - (x - 10)):
        sys.exit("box %s at x=%d width=%d is not to scale" % (r.attrib, x, w))
    ys.add(int(r.get("y")))
    # The links of an extended chain are table entries that sfdisk does not list.
    if r.get("data-kind") in ("partition", "extended"):
        entries.append((start, count, int(r.get("data-type"), 16), r.get("data-active") == "true"))
peer = []
for line in open(sys.argv[2]):
    m = re.search(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?", line)
    if m: peer.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16), bool(m.group(4))))
if sorted(entries) != sorted(peer):
    sys.exit("entries differ:\n ours %s\n peer %s" % (sorted(entries), sorted(peer)))
if not any(r.get("data-kind") == "free" for r in boxes):
    sys.exit("no free gap is drawn")
if len(ys) > 9:
    sys.exit("%d rows for one disk" % len(ys))
print("%d entries as sfdisk -d lists them, %d rows" % (len(peer), len(ys)))
PY
"${VARNO_SOURCE_DIR:?}/scripts/make-demo-disk.sh" "$work/demo" --size 100 >/dev/null
"$bin" --machine "$work/demo/machine.ini" make-vp 8 'D:\virtual-partition.cfg' >/dev/null
"$bin" --machine "$work/demo/machine.ini" disks --svg "$work/demo.svg" >/dev/null
xmllint --noout "$work/demo.svg"
sfdisk -d "$work/demo/disk.img" >"$work/demo.txt"
python3 - "$work/demo.svg" "$work/demo.txt" <<'PY'
import re, sys, xml.etree.ElementTree as ET
ns = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
drive = [g for g in root.iter(ns + "g") if g.get("id") == "drive-0"][0]
boxes = [r for r in drive.iter(ns + "rect") if r.get("data-kind") == "partition"]
ours = sorted((int(r.get("data-start")), int(r.get("data-count")), int(r.get("data-type"), 16),
               r.get("data-active") == "true") for r in boxes)
peer = []
for line in open(sys.argv[2]):
    m = re.search(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?", line)
    if m: peer.append((int(m.group(1)), int(m.group(2)), int(m.group(3), 16), bool(m.group(4))))
if ours != sorted(peer):
    sys.exit("demo disk entries differ:\n ours %s\n peer %s" % (ours, sorted(peer)))
vp = [r for r in boxes if r.get("data-type") == "04"]
host = [r for r in boxes if r.get("data-type") != "04"]
assert len(vp) == 1 and len(host) == 1, (len(vp), len(host))
vp, host = vp[0], host[0]
vx, vw, hx, hw = (int(r.get(a)) for r in (vp, host) for a in ("x", "width"))
if not (int(vp.get("y")) > int(host.get("y")) and hx <= vx and vx + vw <= hx + hw):
    sys.exit("the virtual partition %s is not drawn inside and below its host %s" % (vp.attrib, host.attrib))
print("demo disk after make-vp: %d entries as sfdisk -d lists them" % len(peer))
PY
status=0
"$bin" --machine "$work/pc.ini" disks --svg >/dev/null 2>&1 || status=$?
[ "$status" = 64 ] || { echo "disks --svg without a file: status $status"; exit 1; }
status=0
"$bin" --machine "$work/pc.ini" disks --svg "$work/no/such/x.svg" >/dev/null 2>&1 || status=$?
[ "$status" = 17 ] || { echo "disks --svg into a missing directory: status $status"; exit 1; }
echo "ok"
