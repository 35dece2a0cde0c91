#!/usr/bin/env bash
# `varnovp shrink --svg-before/--svg-after` on FAT12, FAT16 and FAT32 images that mtools filled
# to their end: both pictures are well-formed (xmllint); the files and directories drawn as moved
# are those mshowfat shows with a cluster past the new end, with mshowfat's runs before and
# after, and their cells are the ones those runs cover; the free clusters cut off are drawn
# from the new end on; the free counts and the cluster counts are fsck.fat's before and after.
set -u
source "$(dirname "$0")/lib.sh"
need xmllint mshowfat mcopy mdir mkfs.fat fsck.fat python3

# runs_of IMG: every file and directory with its runs as mshowfat prints them, one a line.
runs_of() {
    mdir -/ -b -i "$1" :: | sed 's|/$||' | while read -r path; do
        printf '%s\t%s\n' "${path#::}" "$(mshowfat -i "$1" "$path" | sed 's/^[^<]*//')"
    done
}

# fsck_clusters IMG: "used total" as fsck.fat -n counts them.
fsck_clusters() { fsck.fat -n "$1" 2>/dev/null | sed -n 's/.* \([0-9]*\)\/\([0-9]*\) clusters$/\1 \2/p'; }

# judge SVG RUNS FSCK [CUT]: the picture against the peers (CUT: the before picture's cut).
judge() {
    python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = "{http://www.w3.org/2000/svg}"
svg, runs_file, fsck = sys.argv[1], sys.argv[2], sys.argv[3].split()
cut = int(sys.argv[4]) if len(sys.argv) > 4 else 0
root = ET.parse(svg).getroot()
groups = {g.get("id"): g for g in root.iter(ns + "g") if g.get("id")}
problems = []
def clusters_of(text):
    out = []
    for part in text.split():
        a, _, b = part.strip("<>").partition("-")
        out += range(int(a), int(b or a) + 1)
    return out
peer = {}
for line in open(runs_file):
    path, _, text = line.rstrip("\n").partition("\t")
    peer[path] = text
cells = groups["cells"]
per, units, first = (int(cells.get(a)) for a in ("data-clusters-per-cell", "data-units", "data-first-cluster-unit"))
used, total = int(fsck[0]), int(fsck[1])
if units - first != total:
    problems.append("%d clusters drawn, fsck.fat counts %d" % (units - first, total))
free = int(groups["figures"].get("data-free-clusters"))
if free != total - used:
    problems.append("%d free clusters, fsck.fat %d" % (free, total - used))
moved = {g.get("data-path"): g.get("data-runs") for g in groups["moved"] if g.tag == ns + "g"}
if int(groups["moved"].get("data-files")) != len(moved):
    problems.append("data-files is not the count of files")
if cut:
    if int(groups["moved"].get("data-cut-from")) != cut:
        problems.append("cut from %s, wanted %d" % (groups["moved"].get("data-cut-from"), cut))
    want = {p for p, t in peer.items() if t and max(clusters_of(t)) >= cut}
    if set(moved) != want:
        problems.append("moved files %s, mshowfat's past cluster %d: %s" % (sorted(moved), cut, sorted(want)))
for path, text in moved.items():
    if peer.get(path) != text:
        problems.append("%s: runs %s, mshowfat %s" % (path, text, peer.get(path)))
rects = []
for r in cells.iter(ns + "rect"):
    a, b = map(int, r.get("data-cells").split("-"))
    rects += [(i, r.get("data-class")) for i in range(a, b + 1)]
share = {}
for text in moved.values():
    for c in clusters_of(text):
        u = first + c - 2
        share[u // per] = share.get(u // per, 0) + 1
expected = {i for i, n in share.items() if 2 * n > min(per, units - i * per)}
drawn = {i for i, c in rects if c == "file"}
if drawn != expected:
    problems.append("cells drawn as moved files differ: %d drawn, %d expected, e.g. %s" % (
        len(drawn), len(expected), sorted(drawn ^ expected)[:5]))
cut_cells = [i for i, c in rects if c == "cut"]
if cut and not cut_cells:
    problems.append("no free cluster is drawn as cut off")
if cut_cells and min(cut_cells) < (first + cut - 2) // per:
    problems.append("cell %d is drawn as cut off, before the cut at cluster %d" % (min(cut_cells), cut))
if not cut and cut_cells:
    problems.append("the after picture draws clusters as cut off")
print("; ".join(problems))
PY
}

# filled TYPE KIB PADS PADSIZE: pads up to the volume's end, every other one deleted, then a
# directory and files that land in the gaps and past them.
filled() {
    local img="$WORK/fill$1.img" i
    rm -f "$img"
    mkfs.fat -C -F "$1" -s 1 "$img" "$2" >/dev/null
    for i in $(seq 1 "$3"); do
        head -c "$4" /dev/zero | tr '\0' "$(printf "\\$(printf %03o $((65 + i % 26)))")" >"$WORK/pad"
        mcopy -i "$img" "$WORK/pad" "::P$i.BIN" 2>/dev/null || break
    done
    for i in $(seq 1 2 "$3"); do mdel -i "$img" "::P$i.BIN" 2>/dev/null; done
    mmd -i "$img" ::SUB
    head -c $(($4 * 3 / 2)) /dev/urandom >"$WORK/in"
    mcopy -i "$img" "$WORK/in" ::SUB/IN.BIN
    echo "$img"
}

# TYPE KIB PADS PADSIZE SIZE
while read -r type kib pads padsize size; do
    img=$(filled "$type" "$kib" "$pads" "$padsize")
    runs_of "$img" >"$WORK/before.runs"
    before=$(fsck_clusters "$img")
    out=$("$V" shrink "$img" "$size" --svg-before "$WORK/b.svg" --svg-after "$WORK/a.svg" 2>&1) ||
        { fail "FAT$type shrink to $size: $out"; continue; }
    runs_of "$img" >"$WORK/after.runs"
    after=$(fsck_clusters "$img")
    xmllint --noout "$WORK/b.svg" "$WORK/a.svg" || { fail "FAT$type: the pictures are not well-formed"; continue; }
    cut=$(xmllint --xpath 'string(//*[@id="moved"]/@data-cut-from)' "$WORK/b.svg")
    # The new end: the clusters fsck.fat counts after, from cluster 2.
    set -- $after
    [ "$cut" = $(($2 + 2)) ] || fail "FAT$type: the cut is drawn at cluster $cut, the volume ends before $(($2 + 2))"
    moved=$(xmllint --xpath 'string(//*[@id="moved"]/@data-files)' "$WORK/b.svg")
    [ "${moved:-0}" -ge 2 ] || fail "FAT$type: the fixture moves $moved files"
    problem=$(judge "$WORK/b.svg" "$WORK/before.runs" "$before" "$cut")
    [ -z "$problem" ] || fail "FAT$type before: $problem"
    problem=$(judge "$WORK/a.svg" "$WORK/after.runs" "$after")
    [ -z "$problem" ] || fail "FAT$type after: $problem"
    echo "FAT$type: $moved files and directories moved, drawn as mshowfat and fsck.fat see them"
done <<CASES
12 1440 40 26000 900K
16 16384 40 300000 10M
32 36000 40 850000 33400K
CASES

# --check draws the before picture only and changes nothing; failures.
img=$(filled 12 1440 40 26000)
cp "$img" "$WORK/copy.img"
"$V" shrink "$img" 900K --check --svg-before "$WORK/c.svg" >/dev/null || fail "shrink --check --svg-before: $?"
cmp -s "$img" "$WORK/copy.img" || fail "shrink --check changed the image"
xmllint --noout "$WORK/c.svg" || fail "shrink --check: the picture is not well-formed"
while read -r want args; do
    # shellcheck disable=SC2086
    "$V" shrink $args >/dev/null 2>"$WORK/err"
    got=$?
    [ "$got" = "$want" ] || fail "shrink $args: exit status $got, want $want ($(cat "$WORK/err"))"
    cmp -s "$img" "$WORK/copy.img" || fail "shrink $args changed the image"
done <<CASES
64 $img 900K --check --svg-after $WORK/x.svg
64 $img 900K --svg-before
17 $img 900K --svg-before $WORK/no/such/dir/b.svg
CASES
# An after picture that cannot be written: the shrink is done, and says the picture failed.
"$V" shrink "$img" 900K --svg-after "$WORK/no/such/dir/a.svg" >/dev/null 2>"$WORK/err"
got=$?
[ "$got" = 17 ] || fail "shrink with an unwritable after picture: exit status $got"
[ "$(stat -c %s "$img")" -le $((900 * 1024)) ] || fail "shrink with an unwritable after picture did not shrink"
fsck.fat -n "$img" >/dev/null 2>&1 || fail "shrink with an unwritable after picture: fsck.fat -n: $(fsck.fat -n "$img" 2>&1)"

finish "ok"
