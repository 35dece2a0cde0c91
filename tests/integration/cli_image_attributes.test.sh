#!/usr/bin/env bash
# attrib, mv, rm's protection, label as written and cleared, and listings of damaged or hostile
# names, against mtools (mattrib, mdir, mtype, mlabel) and fsck.fat.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
need mformat mcopy mmd mdir mattrib mtype mlabel minfo fsck.fat python3
cd "$WORK"

for fat in 12 16 32; do
    case $fat in 12) size=1440K ;; 16) size=32M ;; 32) size=260M ;; esac
    img=a$fat.img
    "$V" mkfs --fat $fat --size $size $img >/dev/null
    printf one >one.txt && printf two >two.txt
    "$V" mkdir $img ::/DIR/SUB
    "$V" copy $img one.txt two.txt ::/DIR/
    "$V" copy $img one.txt ::/DIR/SUB/
    # ours set, mattrib reads; mattrib sets, ours reads; the same text either way.
    "$V" attrib $img +R +h +S ::/DIR/ONE.TXT || fail "FAT$fat: attrib +R +h +S"
    mattrib -i $img +a ::/DIR/TWO.TXT
    mattrib -i $img -a +h ::/DIR/SUB/ONE.TXT
    [ "$("$V" attrib $img ::/DIR/ONE.TXT)" = "$(mattrib -i $img ::/DIR/ONE.TXT)" ] || fail "FAT$fat: attrib of ONE.TXT: $("$V" attrib $img ::/DIR/ONE.TXT) / $(mattrib -i $img ::/DIR/ONE.TXT)"
    [ "$("$V" attrib $img --recursive ::/ | sort)" = "$(mattrib -/ -i $img ::/ | sort)" ] || {
        fail "FAT$fat: attrib --recursive against mattrib -/"
        diff <("$V" attrib $img --recursive ::/ | sort) <(mattrib -/ -i $img ::/ | sort) >&2 || true
    }
    # rm refuses what is protected, inside a tree too, and removes nothing of it.
    status=0; "$V" rm $img ::/DIR/ONE.TXT 2>err || status=$?
    [ $status = 14 ] && grep -q "read-only, system, hidden: not removed without --force" err || fail "FAT$fat: rm of a protected file: $status $(cat err)"
    status=0; "$V" rm --recursive $img ::/DIR/SUB 2>err || status=$?
    [ $status = 14 ] && grep -qi "SUB/ONE.TXT is hidden" err || fail "FAT$fat: rm -r over a hidden file: $status $(cat err)"
    mtype -i $img ::/DIR/SUB/ONE.TXT >/dev/null 2>&1 || fail "FAT$fat: a refused rm -r removed something"
    "$V" rm -r -f $img ::/DIR/SUB || fail "FAT$fat: rm -r -f"
    "$V" rm --force $img ::/DIR/ONE.TXT || fail "FAT$fat: rm --force"
    [ "$(mdir -b -i $img ::/DIR | sed 's|.*/||' | tr a-z A-Z)" = "TWO.TXT" ] || fail "FAT$fat: after rm: $(mdir -b -i $img ::/DIR)"
    # mv: a rename in place, a move to another directory (bytes and attributes kept).
    "$V" attrib $img +R ::/DIR/TWO.TXT
    "$V" mv $img ::/DIR/TWO.TXT "::/DIR/Second file.txt" || fail "FAT$fat: mv rename"
    "$V" mv $img "::/DIR/Second file.txt" ::/ || fail "FAT$fat: mv into the root"
    [ "$(mtype -i $img "::/Second file.txt")" = two ] || fail "FAT$fat: the moved file's bytes"
    grep -q '^  A    R' <<<"$(mattrib -i $img "::/Second file.txt")" || fail "FAT$fat: the moved file's attributes: $(mattrib -i $img "::/Second file.txt")"
    mdir -b -i $img ::/DIR | grep -q . && fail "FAT$fat: the moved file is still in DIR"
    "$V" mv $img ::/DIR ::/Renamed || fail "FAT$fat: mv of a directory in place"
    status=0; "$V" mv $img "::/Second file.txt" ::/NOPE/X 2>/dev/null || status=$?
    [ $status = 19 ] || fail "FAT$fat: mv into a missing directory: $status"
    fsck_clean $img "FAT$fat after attrib, rm, mv"
    # The label as its 11-byte field holds it, and cleared.
    "$V" label $img MYLONGLABEL
    [ "$("$V" label $img)" = MYLONGLABEL ] || fail "FAT$fat: label shows $("$V" label $img)"
    [ "$(mlabel -s -i $img ::)" = " Volume label is MYLONGLABEL" ] || fail "FAT$fat: mlabel reads $(mlabel -s -i $img ::)"
    "$V" label --clear $img || fail "FAT$fat: label --clear"
    grep -q "has no label" <<<"$(mlabel -s -i $img ::)" || fail "FAT$fat: after --clear mlabel reads $(mlabel -s -i $img ::)"
    [ -z "$("$V" label $img)" ] || fail "FAT$fat: after --clear label shows $("$V" label $img)"
    status=0; "$V" label $img FOURTEENCHARSX 2>err || status=$?
    [ $status = 38 ] && grep -q "at most 11 characters, this one has 14" err || fail "FAT$fat: a long label: $status $(cat err)"
    fsck_clean $img "FAT$fat after label --clear"
done

# The listings for scripts: --bare as mdir -b, --json parsed, info --json against minfo.
mformat -C -i l.img -f 1440 -v LISTED ::
mmd -i l.img ::/Dir ::/Dir/Sub
printf 'ab' >"Two words.txt" && mcopy -i l.img "Two words.txt" ::/Dir/Sub/
cp one.txt ONE.TXT && mcopy -i l.img ONE.TXT ::/
[ "$("$V" ls --bare --recursive l.img | sort)" = "$(mdir -/ -b -i l.img :: | sed 's|^::||; s|/$||' | sort)" ] ||
    fail "ls --bare -r: $("$V" ls --bare --recursive l.img | tr '\n' ' ') / $(mdir -/ -b -i l.img :: | tr '\n' ' ')"
"$V" ls -r --json l.img | python3 -c '
import json, sys
entries = {e["path"]: e for e in json.load(sys.stdin)}
assert entries["/Dir/Sub/Two words.txt"]["size"] == 2, entries
assert entries["/Dir/Sub"]["directory"] is True, entries
assert entries["/Dir/Sub/Two words.txt"]["short_name"].startswith("TWOWOR~"), entries
' || fail "ls --json"
minfo -i l.img :: >minfo.out
"$V" info --json l.img | python3 -c '
import json, re, sys
info, minfo = json.load(sys.stdin), open("minfo.out").read()
field = lambda name: int(re.search(name + r": (\w+)", minfo).group(1), 0)
assert info["sectors_per_cluster"] == field("cluster size"), info
assert info["heads"] == field("heads") and info["sectors_per_track"] == field("sectors per track"), info
assert info["media"] == field("media descriptor byte"), info
assert info["root_entries"] == field("max available root directory slots") and info["label"] == "LISTED", info
' || { fail "info --json against minfo"; cat minfo.out >&2; "$V" info --json l.img >&2; }

# Every diskette format as mformat -f makes it: minfo sees the same boot sector (the serial
# number, banner and file name aside), fsck.fat finds nothing; --size of the same bytes too.
strip_minfo() { minfo -i "$1" :: | grep -v -e 'serial number' -e banner -e filename -e '^ *mformat'; }
for k in 160 180 320 360 720 1200 1440 2880; do
    rm -f ours.img theirs.img sized.img
    "$V" mkfs --floppy ${k}K ours.img >/dev/null || { fail "mkfs --floppy ${k}K"; continue; }
    "$V" mkfs --size ${k}K sized.img >/dev/null || fail "mkfs --size ${k}K"
    mformat -C -i theirs.img -f $k ::
    diff <(strip_minfo ours.img) <(strip_minfo theirs.img) >&2 || fail "mkfs --floppy ${k}K against mformat -f $k"
    diff <(strip_minfo sized.img) <(strip_minfo theirs.img) >/dev/null || fail "mkfs --size ${k}K against mformat -f $k"
    fsck_clean ours.img "mkfs --floppy ${k}K"
done
status=0; "$V" mkfs --floppy 800K x.img 2>/dev/null || status=$?
[ $status = 64 ] || fail "mkfs --floppy 800K: $status"

# A long name holding ESC, and a directory that holds its own parent: the listing escapes the
# one and reports the other, and ends.
mformat -C -i d.img -f 1440 ::
printf x >ABCDEFGHIJ.txt
mcopy -i d.img ABCDEFGHIJ.txt ::/
mmd -i d.img ::/D1 ::/D1/D2
python3 - d.img <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
root, first = 19 * 512, 33
data = data.replace('B'.encode('utf-16-le') + 'C'.encode('utf-16-le'), '\x1b'.encode('utf-16-le') + 'C'.encode('utf-16-le'), 1)
def entries(offset, count):
    for k in range(count):
        yield offset + 32 * k
d1 = next(o for o in entries(root, 224) if data[o:o + 11] == b'D1         ')
c1 = struct.unpack_from('<H', data, d1 + 26)[0]
d2 = next(o for o in entries((first + c1 - 2) * 512, 16) if data[o:o + 11] == b'D2         ')
struct.pack_into('<H', data, d2 + 26, c1)
open(sys.argv[1], 'wb').write(data)
PY
status=0
timeout 60 "$V" ls --recursive d.img >out 2>err || status=$?
grep -q $'\e' out && fail "ESC reached the terminal"
grep -qF 'A\033CDEFGHIJ.txt' out || fail "the ESC name is not shown escaped: $(cat -v out)"
grep -q "/D1/D[12]/: a directory cycle" err || fail "the cycle is not reported (status $status): $(cat err)"
[ "$(wc -l <out)" -lt 10 ] || fail "the cycle was followed: $(wc -l <out) lines"

finish "all attribute checks passed"
