#!/usr/bin/env bash
# `varnovp map --svg` and `defrag --svg-before/--svg-after`: the pictures are well-formed XML
# (xmllint), the runs they draw are mshowfat's on images mtools fragmented (as the runs text and
# as the highlighted cells), a large volume stays within 4096 cells, the image is not changed,
# and a fixed small image gives the golden pictures byte for byte, twice.
# VARNO_UPDATE_GOLDEN=1 rewrites the golden pictures and the README's after a deliberate change.
set -u
source "$(dirname "$0")/lib.sh"
SRC="$VARNO_SOURCE_DIR"
need xmllint mshowfat mcopy mkfs.fat fsck.fat python3

# check_svg SVG RUNS [PATH]: well-formed, and the file's runs (the runs text and the cells drawn
# as the file, one cluster each) equal RUNS as mshowfat prints them.
check_svg() {
    local svg=$1 want=$2 problem
    xmllint --noout "$svg" || { fail "$svg is not well-formed"; return; }
    problem=$(python3 - "$svg" "$want" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
want = sys.argv[2]
groups = {g.get("id"): g for g in root.iter(ns + "g")}
problems = []
if groups["runs"].get("data-runs") != want:
    problems.append("runs text %r" % groups["runs"].get("data-runs"))
cells = groups["cells"]
per = int(cells.get("data-clusters-per-cell"))
rects = []
for r in cells.iter(ns + "rect"):
    a, b = map(int, r.get("data-cells").split("-"))
    rects.append((a, b, r.get("data-class")))
total = 0
for i, (a, b, c) in enumerate(rects):
    if a != total: problems.append("cells not in order at %d" % a)
    total = b + 1
if total > 4096: problems.append("%d cells" % total)
units = int(cells.get("data-units"))
first = int(cells.get("data-first-cluster-unit"))
if total != (units + per - 1) // per: problems.append("%d cells for %d units" % (total, units))
# The cells the file should colour: those where its clusters are the majority.
share = {}
for part in want.split():
    if not part.startswith("<"): continue
    a, _, b = part.strip("<>").partition("-")
    for c in range(int(a), int(b or a) + 1):
        u = first + c - 2
        share[u // per] = share.get(u // per, 0) + 1
expected = {i for i, n in share.items() if 2 * n > min(per, units - i * per)}
drawn = {i for a, b, c in rects if c == "file" for i in range(a, b + 1)}
if drawn != expected:
    problems.append("cells drawn as the file differ: %d drawn, %d expected, first differences %s" % (
        len(drawn), len(expected), sorted(drawn ^ expected)[:5]))
if per == 1:
    # The areas before the data fill the cells before the first cluster, in order.
    head = [c for a, b, c in rects for i in range(a, b + 1)][:first]
    if any(c not in ("reserved", "fat", "root") for c in head) or head[:1] != ["reserved"]:
        problems.append("the areas before the data are not the first %d cells" % first)
print("; ".join(problems))
PY
)
    [ -z "$problem" ] || fail "$svg: $problem (mshowfat: $want)"
}

runs() { mshowfat -i "$1" "::$2" | sed 's/^[^<]*//'; }

# fragmented TYPE KIB: BIG.DAT over several runs, the way a used disk gets that way.
fragmented() {
    local img="$WORK/frag$1.img" i
    rm -f "$img"
    mkfs.fat -C -F "$1" -s 1 "$img" "$2" >/dev/null
    for i in $(seq 1 16); do
        head -c $((i * 700)) /dev/urandom >"$WORK/pad"
        mcopy -i "$img" "$WORK/pad" "::PAD$i.BIN"
    done
    for i in $(seq 1 2 16); do mdel -i "$img" "::PAD$i.BIN"; done
    [ "$1" = 32 ] && printf '\002\000\000\000' | dd of="$img" bs=1 seek=$((512 + 492)) conv=notrunc status=none
    head -c 30000 /dev/urandom >"$WORK/big"
    mcopy -i "$img" "$WORK/big" "::BIG.DAT"
    echo "$img"
}

# 1. Peers' fragmented images: our runs are mshowfat's before and after defrag; map changes nothing.
for spec in "12 1440" "16 16384" "32 70000"; do
    set -- $spec
    img=$(fragmented "$1" "$2")
    before=$(runs "$img" BIG.DAT)
    [ "$(echo "$before" | wc -w)" -gt 1 ] || fail "FAT$1: the fixture is not fragmented ($before)"
    cp "$img" "$WORK/copy.img"
    out=$("$V" map "$img" /BIG.DAT --svg "$WORK/map$1.svg") || fail "FAT$1 map: exit status $?"
    cmp -s "$img" "$WORK/copy.img" || fail "FAT$1: map changed the image"
    [ "$(echo "$out" | sed -n 's/^runs: //p')" = "$before" ] || fail "FAT$1: map printed '$out', mshowfat '$before'"
    check_svg "$WORK/map$1.svg" "$before"
    "$V" defrag "$img" /BIG.DAT --svg-before "$WORK/b$1.svg" --svg-after "$WORK/a$1.svg" >/dev/null ||
        fail "FAT$1 defrag: exit status $?"
    cmp -s "$WORK/b$1.svg" "$WORK/map$1.svg" && fail "FAT$1: the before picture has the map's title"
    check_svg "$WORK/b$1.svg" "$before"
    check_svg "$WORK/a$1.svg" "$(runs "$img" BIG.DAT)"
    [ "$(runs "$img" BIG.DAT | wc -w)" = 1 ] || fail "FAT$1: defrag left $(runs "$img" BIG.DAT)"
    # The free figures against fsck.fat's count of used clusters.
    used=$(fsck.fat -n "$img" 2>/dev/null | sed -n 's/.* \([0-9]*\)\/\([0-9]*\) clusters$/\1 \2/p')
    set -- $used
    "$V" map "$img" >"$WORK/figures" || fail "FAT$1 map without a path"
    grep -qx "free: $(($2 - $1)) clusters (.*" "$WORK/figures" || fail "FAT$1: $(cat "$WORK/figures") against fsck.fat $used"
done
pass "runs of fragmented FAT12, FAT16 and FAT32 files equal mshowfat's, before and after defrag"

# 2. A volume larger than the grid: the cells are shared out, the picture stays small, and the
# volume inside a partitioned image maps the same through IMAGE@@OFFSET.
img="$WORK/big16.img"
mkfs.fat -C -F 16 -s 4 "$img" 65536 >/dev/null 2>&1
head -c 3000000 /dev/urandom >"$WORK/big"
mcopy -i "$img" "$WORK/big" ::BIG.DAT
"$V" map "$img" /BIG.DAT --svg "$WORK/big16.svg" >/dev/null || fail "large map: exit status $?"
xmllint --noout "$WORK/big16.svg" || fail "large map is not well-formed"
per=$(xmllint --xpath 'string(//*[@id="cells"]/@data-clusters-per-cell)' "$WORK/big16.svg")
[ "${per:-0}" -gt 1 ] || fail "large map: $per clusters per cell"
grep -q 'data-class="file"' "$WORK/big16.svg" || fail "large map: the file's 1465 clusters are not drawn"
[ "$(stat -c %s "$WORK/big16.svg")" -lt 400000 ] || fail "large map: $(stat -c %s "$WORK/big16.svg") bytes"
check_svg "$WORK/big16.svg" "$(runs "$img" BIG.DAT)"
{ head -c 1048576 /dev/zero; cat "$img"; } >"$WORK/offset.img"
"$V" map "$WORK/offset.img@@1M" /BIG.DAT --svg "$WORK/offset.svg" >/dev/null || fail "map IMAGE@@1M: $?"
sed 's/offset.img/big16.img/g' "$WORK/offset.svg" | cmp -s - "$WORK/big16.svg" || fail "map IMAGE@@1M draws another volume"
pass "a 64M volume in at most 4096 cells, the same at an offset"

# 3. Names that need escaping, and errors.
name="$WORK/a&b's.img"
cp "$WORK/frag12.img" "$name"
mcopy -i "$name" "$WORK/pad" "::R&D '1'.TXT"
"$V" map "$name" "/R&D '1'.TXT" --svg "$WORK/names.svg" >/dev/null || fail "map of an escaped name: $?"
xmllint --noout "$WORK/names.svg" || fail "names are not escaped"
check_svg "$WORK/names.svg" "$(runs "$name" "R&D '1'.TXT")"
while read -r want args; do
    # shellcheck disable=SC2086
    "$V" map $args >/dev/null 2>"$WORK/err"
    got=$?
    [ "$got" = "$want" ] || fail "map $args: exit status $got, want $want ($(cat "$WORK/err"))"
done <<CASES
64
64 $WORK/frag12.img --svg
64 $WORK/frag12.img /A /B
19 $WORK/frag12.img /NO/SUCH.TXT --svg $WORK/none.svg
20 $WORK/missing.img
30 $WORK/pad
17 $WORK/frag12.img --svg $WORK/no/such/dir/x.svg
CASES
[ -e "$WORK/none.svg" ] && fail "a picture was written for a missing file"
# A before picture that cannot be written stops defrag before it moves anything.
img=$(fragmented 12 1440)
cp "$img" "$WORK/copy.img"
"$V" defrag "$img" /BIG.DAT --svg-before "$WORK/no/such/dir/b.svg" >/dev/null 2>&1
got=$?
[ "$got" = 17 ] || fail "defrag with an unwritable before picture: exit status $got"
cmp -s "$img" "$WORK/copy.img" || fail "defrag moved clusters although its before picture failed"
"$V" defrag "$img" /BIG.DAT --svg-after >/dev/null 2>&1
got=$?
[ "$got" = 64 ] || fail "defrag --svg-after without a file: exit status $got"
pass "escaped names and failures"

# 4. map only reads: a read-only image file maps (where defrag cannot open it), and so does an
# image another process holds the writer's lock of (where a copy is refused).
img=$(fragmented 12 1440)
want=$(runs "$img" BIG.DAT)
chmod 444 "$img"
out=$("$V" map "$img" /BIG.DAT 2>&1) || fail "map of a read-only image: $out"
[ "$(echo "$out" | sed -n 's/^runs: //p')" = "$want" ] || fail "map of a read-only image printed '$out', mshowfat '$want'"
"$V" defrag "$img" /BIG.DAT >/dev/null 2>&1
got=$?
[ "$got" = 20 ] || fail "defrag of a read-only image: exit status $got, want 20"
chmod 644 "$img"
# The writer's lock: an exclusive lock of the byte at 2^62, as the command's writers take it.
python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1 << 62)
open(sys.argv[2], "w").close()
time.sleep(120)' "$img" "$WORK/locked" &
holder=$!
for _ in $(seq 1 100); do [ -e "$WORK/locked" ] && break; sleep 0.1; done
if [ -e "$WORK/locked" ]; then
    "$V" copy "$img" "$WORK/pad" ::/MORE.BIN >/dev/null 2>"$WORK/err" && fail "a copy beside the lock holder succeeded"
    grep -q "in use" "$WORK/err" || fail "a copy beside the lock holder said: $(cat "$WORK/err")"
    out=$("$V" map "$img" /BIG.DAT --svg "$WORK/locked.svg" 2>&1) || fail "map beside a writer: $out"
    [ "$(echo "$out" | sed -n 's/^runs: //p')" = "$want" ] || fail "map beside a writer printed '$out', mshowfat '$want'"
else
    fail "the lock holder did not start"
fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
pass "map reads a read-only image and one another process writes"

# 5. The golden pictures: a fixed image made by our own commands (no peer's allocation policy in
# it), mapped twice; the README's before and after pictures are the defrag of the same image.
golden_image() {
    local img=$1 i
    "$V" mkfs --floppy 160K "$img" >/dev/null || return 1
    for i in 1 2 3 4 5 6 7 8; do
        yes "line $i" | head -c $((i * 3000)) >"$WORK/g$i.TXT"
        "$V" copy "$img" "$WORK/g$i.TXT" "::/G$i.TXT" >/dev/null || return 1
    done
    "$V" rm "$img" ::/G2.TXT ::/G4.TXT ::/G6.TXT >/dev/null || return 1
    yes "big" | head -c 20000 >"$WORK/BIG.TXT"
    "$V" copy "$img" "$WORK/BIG.TXT" "::/BIG.TXT" >/dev/null
}
mkdir -p "$WORK/g"
golden_image "$WORK/g/fixture.img" || fail "the golden fixture cannot be made"
[ "$(runs "$WORK/g/fixture.img" BIG.TXT | wc -w)" -gt 1 ] || fail "the golden fixture is not fragmented"
"$V" map "$WORK/g/fixture.img" /BIG.TXT --svg "$WORK/g/one.svg" >/dev/null
"$V" map "$WORK/g/fixture.img" /BIG.TXT --svg "$WORK/g/two.svg" >/dev/null
cmp -s "$WORK/g/one.svg" "$WORK/g/two.svg" || fail "the same image gave different pictures"
check_svg "$WORK/g/one.svg" "$(runs "$WORK/g/fixture.img" BIG.TXT)"
"$V" defrag "$WORK/g/fixture.img" /BIG.TXT --svg-before "$WORK/g/before.svg" --svg-after "$WORK/g/after.svg" \
    >/dev/null || fail "defrag of the golden fixture: $?"
check_svg "$WORK/g/after.svg" "$(runs "$WORK/g/fixture.img" BIG.TXT)"
if [ "${VARNO_UPDATE_GOLDEN:-}" = 1 ]; then
    cp "$WORK/g/one.svg" "$SRC/tests/integration/golden/map_fragmented.svg"
    cp "$WORK/g/before.svg" "$SRC/docs/defrag-before.svg"
    cp "$WORK/g/after.svg" "$SRC/docs/defrag-after.svg"
fi
for pair in "one.svg tests/integration/golden/map_fragmented.svg" "before.svg docs/defrag-before.svg" \
    "after.svg docs/defrag-after.svg"; do
    set -- $pair
    cmp "$WORK/g/$1" "$SRC/$2" || fail "$2 is not what the command draws now (VARNO_UPDATE_GOLDEN=1 rewrites it)"
done
pass "golden pictures"

finish
