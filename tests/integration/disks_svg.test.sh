#!/usr/bin/env bash
# `varnovp disks --svg` against sfdisk -d on a disk with primary entries, an extended partition
# holding a chain of a dozen logical drives and free gaps: every entry sfdisk lists is one box of
# its start, size, type and active flag, drawn to scale; the chain's rows stay bounded; the
# picture is well-formed (xmllint) and the same twice. The demo disk after make-vp: its entries
# are sfdisk's, the virtual partition drawn a row below its host partition, within it, and the
# host's file that holds it drawn inside the host's box with mshowfat's runs on the host volume.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need sfdisk xmllint python3 mshowfat
mkdir -p "$WORK/c"
truncate -s 64M "$WORK/d0.img"
{
    echo "label: dos"
    echo "start=2048, size=10240, type=6"
    echo "start=14336, size=81920, type=5"
    for i in $(seq 0 11); do echo "start=$((16384 + i * 6144)), size=4096, type=$([ $((i % 2)) = 0 ] && echo e || echo 1)"; done
    echo "start=100352, size=20480, type=c, bootable"
} | sfdisk -q "$WORK/d0.img"
printf '[machine]\nwindows = XP\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' >"$WORK/pc.ini"
"$V" --machine "$WORK/pc.ini" disks --svg "$WORK/one.svg" >/dev/null
"$V" --machine "$WORK/pc.ini" disks --svg "$WORK/two.svg" >/dev/null
cmp "$WORK/one.svg" "$WORK/two.svg"
xmllint --noout "$WORK/one.svg"
sfdisk -d "$WORK/d0.img" >"$WORK/peer.txt"
python3 - "$WORK/one.svg" "$WORK/peer.txt" <<'PY'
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
"${VARNO_SOURCE_DIR:?}/scripts/make-demo-disk.sh" "$WORK/demo" --size 100 >/dev/null
"$V" --machine "$WORK/demo/machine.ini" make-vp 8 'D:\virtual-partition.cfg' >/dev/null
"$V" --machine "$WORK/demo/machine.ini" disks --svg "$WORK/demo.svg" >/dev/null
xmllint --noout "$WORK/demo.svg"
sfdisk -d "$WORK/demo/disk.img" >"$WORK/demo.txt"
host_start=$(sed -n 's/.*img1 : start= *\([0-9]*\),.*/\1/p' "$WORK/demo.txt")
vp_path=$(xmllint --xpath 'string(//*[@data-kind="vp-file"]/@data-path)' "$WORK/demo.svg")
[ -n "$vp_path" ] || { echo "no file is drawn for the virtual partition"; exit 1; }
mshowfat -i "$WORK/demo/disk.img@@$((host_start * 512))" "::$vp_path" | sed 's/^[^<]*//' >"$WORK/vp.runs"
python3 - "$WORK/demo.svg" "$WORK/demo.txt" "$WORK/vp.runs" "$WORK/demo/disk.img" "$host_start" <<'PY'
import re, struct, sys, xml.etree.ElementTree as ET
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
# The host's file: mshowfat's runs on the host volume, drawn at their sectors inside the host's
# box, and holding every sector of the virtual partition.
group = [g for g in drive.iter(ns + "g") if g.get("data-kind") == "vp-file"]
assert len(group) == 1, "one virtual partition file, %d drawn" % len(group)
group = group[0]
peer_runs = open(sys.argv[3]).read().strip()
if group.get("data-runs") != peer_runs:
    sys.exit("the file's runs are %s, mshowfat's %s" % (group.get("data-runs"), peer_runs))
boot = open(sys.argv[4], "rb")
host_start = int(sys.argv[5])
boot.seek(host_start * 512)
bpb = boot.read(64)
bps, spc, reserved, fats, root_entries = struct.unpack_from("<HBHBH", bpb, 11)
spf = struct.unpack_from("<H", bpb, 22)[0] or struct.unpack_from("<I", bpb, 36)[0]
data = reserved + fats * spf + (root_entries * 32 + bps - 1) // bps
want = []
for part in peer_runs.split():
    a, _, b = part.strip("<>").partition("-")
    a, b = int(a), int(b or a)
    want.append((host_start + (data + (a - 2) * spc) * bps // 512, (b - a + 1) * spc * bps // 512))
runs = [r for r in group.iter(ns + "rect")]
drawn = [(int(r.get("data-start")), int(r.get("data-count"))) for r in runs]
if drawn != want:
    sys.exit("the file's sectors are drawn as %s, mshowfat's runs are sectors %s" % (drawn, want))
vs, vc = int(vp.get("data-start")), int(vp.get("data-count"))
if not any(s <= vs and vs + vc <= s + c for s, c in drawn):
    sys.exit("the virtual partition %d+%d is not inside its file's sectors %s" % (vs, vc, drawn))
for r in runs:
    x, w, y = int(r.get("x")), int(r.get("width")), int(r.get("y"))
    if not (hx <= x and x + w <= hx + hw and int(host.get("y")) <= y < int(host.get("y")) + int(host.get("height"))):
        sys.exit("a run of the file %s is not drawn inside the host %s" % (r.attrib, host.attrib))
label = [t.text for t in group.iter(ns + "text")]
if label != ["in " + group.get("data-path")]:
    sys.exit("the file is labelled %s" % label)
print("demo disk after make-vp: %d entries as sfdisk -d lists them; the virtual partition inside %s, %s as mshowfat"
      % (len(peer), group.get("data-path"), peer_runs))
PY
# The host volume's own map, read through the partition table: the file's runs are mshowfat's.
"$V" map "$WORK/demo/disk.img" "$vp_path" --partition 1 --svg "$WORK/demo-map.svg" >"$WORK/map.out"
xmllint --noout "$WORK/demo-map.svg"
[ "$(sed -n 's/^runs: //p' "$WORK/map.out")" = "$(cat "$WORK/vp.runs")" ] ||
    { echo "map of the host volume: $(cat "$WORK/map.out"), mshowfat $(cat "$WORK/vp.runs")"; exit 1; }
[ "$(xmllint --xpath 'string(//*[@id="runs"]/@data-runs)' "$WORK/demo-map.svg")" = "$(cat "$WORK/vp.runs")" ] ||
    { echo "the map of the host volume draws other runs than mshowfat's $(cat "$WORK/vp.runs")"; exit 1; }
status=0
"$V" --machine "$WORK/pc.ini" disks --svg >/dev/null 2>&1 || status=$?
[ "$status" = 64 ] || { echo "disks --svg without a file: status $status"; exit 1; }
status=0
"$V" --machine "$WORK/pc.ini" disks --svg "$WORK/no/such/x.svg" >/dev/null 2>&1 || status=$?
[ "$status" = 17 ] || { echo "disks --svg into a missing directory: status $status"; exit 1; }
echo "ok"
