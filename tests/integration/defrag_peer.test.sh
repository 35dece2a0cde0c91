#!/usr/bin/env bash
# `varnovp defrag` and `varnovp shrink` on images that mkfs.fat and mtools built and fragmented,
# judged by the same tools: mshowfat for the cluster runs, fsck.fat for consistency, mtype for
# the bytes of every file.
set -u
source "$(dirname "$0")/lib.sh"
need mkfs.fat fsck.fat mcopy mtype mdel mmd mshowfat

# runs IMG PATH: the cluster runs as mshowfat prints them, without the name.
runs() { mshowfat -i "$1" "::$2" | sed 's/^[^<]*//'; }

# same_files IMG: every file recorded in $WORK/expected.list reads back as its original.
same_files() {
    local img=$1 path src bad=0
    while read -r path src; do
        mtype -i "$img" "::$path" | cmp -s - "$src" || { echo "differs: $path" >&2; bad=1; }
    done <"$WORK/expected.list"
    return $bad
}

# put IMG PATH SIZE: a file of random bytes, recorded for same_files.
put() {
    local src="$WORK/src.$RANDOM$RANDOM"
    head -c "$3" /dev/urandom >"$src"
    mcopy -i "$1" "$src" "::$2" 2>/dev/null || fail "mcopy $2"
    echo "$2 $src" >>"$WORK/expected.list"
}

# fragmented TYPE KIB: an image with BIG and the directory D both spread over several runs,
# made the way a user's disk gets that way: small files, every other one deleted, then more.
fragmented() {
    local img="$WORK/frag$1.img" i
    : >"$WORK/expected.list"
    rm -f "$img"
    mkfs.fat -C -F "$1" -s 1 "$img" "$2" >/dev/null
    mmd -i "$img" ::D
    for i in $(seq 1 24); do
        head -c $((i * 300)) /dev/urandom >"$WORK/pad"
        mcopy -i "$img" "$WORK/pad" "::PAD$i.BIN"
        if [ $((i % 2)) -eq 0 ]; then
            put "$img" "KEEP$i.BIN" $((i * 200 + 1))
        fi
        # Directory D grows by a cluster every 16 entries, between the pads.
        put "$img" "D/F$i.TXT" 700
        mmd -i "$img" "::D/S$i"
        put "$img" "D/S$i/IN.TXT" 100
    done
    for i in $(seq 1 2 24); do mdel -i "$img" "::PAD$i.BIN"; done
    # FAT32 allocates from the FSInfo next-free hint: point it back at the start, into the holes.
    [ "$1" = 32 ] && printf '\002\000\000\000' | dd of="$img" bs=1 seek=$((512 + 492)) conv=notrunc status=none
    put "$img" "BIG.DAT" 40000
    echo "$img"
}

for spec in "12 1440" "16 16384" "32 70000"; do
    set -- $spec
    img=$(fragmented "$1" "$2")
    for path in BIG.DAT D; do
        before=$(runs "$img" "$path")
        [ "$(echo "$before" | wc -w)" -gt 1 ] || fail "FAT$1 $path: the fixture is not fragmented ($before)"
        out=$("$V" defrag "$img" "/$path") || fail "FAT$1 defrag $path: exit status $?"
        [ "$(echo "$out" | sed -n 's/^before: //p')" = "$before" ] ||
            fail "FAT$1 $path: our runs '$(echo "$out" | head -1)' against mshowfat '$before'"
        after=$(runs "$img" "$path")
        [ "$(echo "$out" | sed -n 's/^after: //p')" = "$after" ] || fail "FAT$1 $path: after '$out' against '$after'"
        [ "$(echo "$after" | wc -w)" -eq 1 ] || fail "FAT$1 $path: still in several runs: $after"
        fsck_clean "$img" "FAT$1 $path: fsck.fat after the move"
        same_files "$img" || fail "FAT$1 $path: file contents changed"
    done
    mdir -i "$img" ::D/S7 | grep -q "IN  *TXT" || fail "FAT$1: D/S7 no longer lists IN.TXT"
    pass "FAT$1 defrag of a file and of a directory with subdirectories"
done

# --- shrink: files and directories beyond the new end move below it ---
# shrinkable TYPE KIB FILLBYTES: files written after a large filler that is then deleted, so
# that they sit near the end of the volume.
shrinkable() {
    local img="$WORK/shrink$1.img" i
    : >"$WORK/expected.list"
    rm -f "$img"
    mkfs.fat -C -F "$1" -s 1 "$img" "$2" >/dev/null
    head -c "$3" /dev/zero >"$WORK/filler"
    mcopy -i "$img" "$WORK/filler" ::FILLER
    put "$img" "LOW.TXT" 3000
    mmd -i "$img" ::DEEP
    for i in $(seq 1 20); do
        put "$img" "DEEP/H$i.BIN" $((i * 250))
        mmd -i "$img" "::DEEP/X$i"
        put "$img" "DEEP/X$i/N.TXT" 10
    done
    mdel -i "$img" ::FILLER
    echo "$img"
}

for spec in "12 1440 1200000 700K" "16 16384 6000000 4M" "32 40000 35000000 34M"; do
    set -- $spec
    img=$(shrinkable "$1" "$2" "$3")
    sum=$(md5sum <"$img")
    out=$("$V" shrink "$img" "$4" --check) || fail "FAT$1 shrink --check: exit status $?"
    [ "$(md5sum <"$img")" = "$sum" ] || fail "FAT$1 shrink --check changed the image"
    echo "$out" | grep -q "^Files moved: [1-9][0-9]*, unmoved: [0-9]*, unmovable: 0$" ||
        fail "FAT$1 shrink --check: no counts in '$out'"
    echo "$out" | grep -q '^\\DEEP\\H20.BIN: moved$' || fail "FAT$1 shrink --check: H20.BIN not reported"
    out=$("$V" shrink "$img" "$4") || fail "FAT$1 shrink: exit status $? ($out)"
    sectors=$(echo "$out" | sed -n 's/^Truncated to: \([0-9]*\) sectors.*/\1/p')
    [ -n "$sectors" ] || fail "FAT$1 shrink: no new size in '$out'"
    [ "$(stat -c %s "$img")" = "$((sectors * 512))" ] || fail "FAT$1 shrink: image is $(stat -c %s "$img") bytes"
    [ "$((sectors * 512))" -le "$(numfmt --from=iec "$4")" ] || fail "FAT$1 shrink: $sectors sectors exceed $4"
    minfo -i "$img" | grep -Eq "(small|big) size: $sectors sectors" || fail "FAT$1 shrink: minfo disagrees"
    fsck_clean "$img" "FAT$1 shrink"
    same_files "$img" || fail "FAT$1 shrink: file contents changed"
    pass "FAT$1 shrink to $4"
done

# --- refusals leave the image alone ---
img=$(shrinkable 16 16384 6000000)
sum=$(md5sum <"$img")
out=$("$V" shrink "$img" 1M) && fail "FAT16 shrink below the FAT16 cluster minimum succeeded"
echo "$out" | grep -q "clusters are too few for FAT16" || fail "FAT16 shrink refusal: '$out'"
[ "$(md5sum <"$img")" = "$sum" ] || fail "a refused shrink changed the image"
"$V" shrink "$img" 64M | grep -q "nothing to truncate" || fail "a shrink to a larger size does not say so"
"$V" shrink "$img" 12Q >/dev/null 2>&1; [ $? -eq 64 ] || fail "a bad SIZE is not a usage error"
"$V" defrag "$img" /NO/SUCH.TXT >/dev/null 2>&1; [ $? -eq 19 ] || fail "defrag of a missing path"
"$V" defrag "$WORK/missing.img" /X >/dev/null 2>&1; [ $? -eq 20 ] || fail "defrag of a missing image"
"$V" defrag "$img" >/dev/null 2>&1; [ $? -eq 64 ] || fail "defrag without PATH is not a usage error"
"$V" shrink "$img" 1K >/dev/null 2>&1; [ $? -eq 42 ] || fail "a shrink below the tables is not 42"
[ "$(md5sum <"$img")" = "$sum" ] || fail "failed commands changed the image"
pass "refusals"

finish
