#!/usr/bin/env bash
# `varnovp copy` of names that collide only in their aliases, of names Windows normalises, of a
# host tree deeper than the system's path limit and of a file that fills the volume, judged by
# mtools and fsck.fat: no file replaced by another, none skipped without a word, no partial entry.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C MTOOLS_NO_VFAT=0
need mdir mtype fsck.fat
cd "$WORK"

# Pairs whose second name is the first one's alias, or the other way round; each file holds its
# own name, so a file replaced by the other shows.
mkdir -p tree/a tree/b tree/c
for n in "ABC Def.TXT" ABCDEF.TXT; do printf '%s' "$n" >"tree/a/$n"; done
for n in "AB .TXT" AB.TXT; do printf '%s' "$n" >"tree/b/$n"; done
for n in "Long file.txt" LONGFILE.TXT "LONG FILE.TXT.bak"; do printf '%s' "$n" >"tree/c/$n"; done
# Directories too: each host directory's files go into the directory of its own name.
mkdir -p "tree/d/ABC Def" tree/d/ABCDEF
printf '%s' "ABC Def/X.TXT" >"tree/d/ABC Def/X.TXT"
printf '%s' "ABCDEF/X.TXT" >tree/d/ABCDEF/X.TXT
for fat in 12 16 32; do
    case $fat in 12) size=1440K ;; 16) size=32M ;; 32) size=48M ;; esac
    img=img$fat
    "$V" mkfs --fat $fat --size $size $img >/dev/null
    # Twice: the second copy replaces each file by its own name and adds nothing.
    "$V" copy $img tree ::/ || fail "FAT$fat: copy of the tree"
    "$V" copy $img tree ::/ || fail "FAT$fat: second copy of the tree"
    # One at a time, the long name first and then the name its alias reads.
    printf 'Long' >"Long file.txt"
    printf 'SHORT' >LONGFILE.TXT
    "$V" copy $img "Long file.txt" ::/ || fail "FAT$fat: copy of Long file.txt"
    "$V" copy $img LONGFILE.TXT ::/ || fail "FAT$fat: copy of LONGFILE.TXT"
    listed=$(mdir -/ -b -i $img ::/ | sort)
    expected=$(printf '%s\n' "::/Long file.txt" ::/LONGFILE.TXT ::/tree/ ::/tree/a/ "::/tree/a/ABC Def.TXT" \
        ::/tree/a/ABCDEF.TXT ::/tree/b/ "::/tree/b/AB .TXT" ::/tree/b/AB.TXT ::/tree/c/ "::/tree/c/LONG FILE.TXT.bak" \
        "::/tree/c/Long file.txt" ::/tree/c/LONGFILE.TXT ::/tree/d/ "::/tree/d/ABC Def/" "::/tree/d/ABC Def/X.TXT" \
        ::/tree/d/ABCDEF/ ::/tree/d/ABCDEF/X.TXT | sort)
    [ "$listed" = "$expected" ] || fail "FAT$fat: names in the image:"$'\n'"$listed"
    for n in "tree/a/ABC Def.TXT" "tree/b/AB .TXT" "tree/c/Long file.txt" "tree/c/LONG FILE.TXT.bak"; do
        got=$("$V" cat $img "/$n") || fail "FAT$fat: cat /$n"
        [ "$got" = "$(basename "$n")" ] || fail "FAT$fat: /$n holds \"$got\""
    done
    for n in tree/a/ABCDEF.TXT tree/b/AB.TXT tree/c/LONGFILE.TXT "tree/d/ABC Def/X.TXT" tree/d/ABCDEF/X.TXT; do
        got=$("$V" cat $img "/$n") || fail "FAT$fat: cat /$n"
        [ "$got" = "${n#tree/?/}" ] || fail "FAT$fat: /$n holds \"$got\", another file's content"
    done
    [ "$("$V" cat $img /LONGFILE.TXT)" = SHORT ] || fail "FAT$fat: /LONGFILE.TXT is not the file of that name"
    # Names Windows normalises are found by the name they were made with.
    "$V" mkdir $img "/ other" /DIR. "/5- .5" || fail "FAT$fat: mkdir of names with blanks and dots"
    "$V" copy $img "Long file.txt" "::/5- .5/" || fail "FAT$fat: copy into /5- .5"
    "$V" ls $img "/ other" >/dev/null || fail "FAT$fat: ls / other"
    "$V" ls $img /DIR. >/dev/null || fail "FAT$fat: ls /DIR."
    [ "$("$V" cat $img "/5- .5/Long file.txt")" = Long ] || fail "FAT$fat: cat in /5- .5"
    fsck_clean $img "FAT$fat"
done
echo "ok: names sharing an alias stay apart"

# A host tree deeper than the path limit: refused with the directory named, never half-copied
# without a word.
p=deep
for i in $(seq 1 14); do p="$p/a_directory_with_a_long_name_$i"; done
mkdir -p "$p"
printf deep >"$p/f.txt"
"$V" mkfs --fat 16 --size 32M deep.img >/dev/null
status=0
"$V" copy deep.img deep ::/ 2>err.txt || status=$?
[ "$status" = 13 ] || fail "deep tree: exit status $status, expected 13"
grep -qF "cannot be listed" err.txt || fail "deep tree: message: $(cat err.txt)"
fsck_clean deep.img "deep tree"
echo "ok: a tree past the path limit is reported"

# A file that does not fit leaves no entry; over an existing file, the old content stays.
"$V" mkfs --fat 12 --size 1440K small.img >/dev/null
head -c 2000000 /dev/zero >huge.bin
printf keep >KEEP.TXT
"$V" copy small.img KEEP.TXT ::/ || fail "copy of KEEP.TXT"
status=0
"$V" copy small.img huge.bin ::/huge.bin 2>/dev/null || status=$?
[ "$status" = 42 ] || fail "huge.bin: exit status $status, expected 42"
cp huge.bin KEEP.TXT
status=0
"$V" copy small.img KEEP.TXT ::/ 2>/dev/null || status=$?
[ "$status" = 42 ] || fail "huge KEEP.TXT: exit status $status, expected 42"
[ "$(mdir -/ -b -i small.img ::/)" = "::/KEEP.TXT" ] || fail "full volume: entries left: $(mdir -/ -b -i small.img ::/)"
[ "$(mtype -i small.img ::/KEEP.TXT)" = keep ] || fail "full volume: KEEP.TXT changed"
fsck_clean small.img "full volume"
echo "ok: a copy that does not fit leaves nothing behind"

finish "all checks passed"
