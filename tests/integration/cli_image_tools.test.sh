#!/usr/bin/env bash
# The varnovp image tools against mtools and fsck.fat, for FAT12, FAT16 and FAT32: what
# `varnovp copy` puts in, mcopy gets out byte for byte, and the reverse; mkdir, rm, label, ls,
# cat and info on the same images; exit statuses and messages of the failures.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C MTOOLS_NO_VFAT=0
need mformat mcopy mdir mmd mlabel fsck.fat
cd "$WORK"

label_of() { mlabel -s -i "$1" :: 2>&1 | sed 's/^ Volume label is //; s/ *$//'; }

# A tree with the sizes that matter: empty, one byte, one sector, a cluster's worth, a whole
# copy chunk, more than one chunk; long and short names; nesting.
mkdir -p tree/Sub/Deeper "tree/Long directory name"
: >tree/EMPTY.TXT
printf x >tree/ONE.BIN
head -c 512 /dev/urandom >tree/SECTOR.BIN
head -c 4096 /dev/urandom >tree/Sub/cluster.bin
head -c 65536 /dev/urandom >"tree/Sub/Deeper/exactly one chunk.bin"
head -c 150001 /dev/urandom >"tree/Long directory name/more than one chunk.dat"
printf 'line one\r\nline two\n' >"tree/Long directory name/Mixed Case.txt"

for fat in 12 16 32; do
    case $fat in 12) size=1440K mfargs="-f 1440" ;; 16) size=32M mfargs="-T 65536 -h 16 -s 63" ;;
        32) size=260M mfargs="-F -T 532480 -h 16 -s 63 -c 1" ;; esac
    # --- varnovp copy in, mcopy out ---
    img=ours$fat.img
    "$V" mkfs --fat $fat --size $size --label OURS$fat --boot-sector example $img >/dev/null || { fail "mkfs FAT$fat"; continue; }
    # The example boot code where the formatter puts a template: the parameter block stays free.
    if [ $fat = 32 ]; then
        cmp -s <(od -An -v -tx1 -j90 -N420 $img) <(od -An -v -tx1 -j90 -N420 "$VARNO_BINARY_DIR/boot/bootsect-fat32.dat") &&
            cmp -s <(dd if=$img bs=512 skip=2 count=1 status=none) <(dd if="$VARNO_BINARY_DIR/boot/bootsect-fat32.dat" bs=512 skip=1 status=none) ||
            fail "FAT32: mkfs --boot-sector example did not place the example code"
    else
        cmp -s <(od -An -v -tx1 -j62 -N448 $img) <(od -An -v -tx1 -j62 -N448 "$VARNO_BINARY_DIR/boot/bootsect-fat.dat") ||
            fail "FAT$fat: mkfs --boot-sector example did not place the example code"
    fi
    "$V" copy $img tree ::/ || fail "FAT$fat: varnovp copy in"
    fsck_clean $img "FAT$fat after varnovp copy"
    rm -rf back && mkdir back
    mcopy -s -n -i $img ::/tree back/ || fail "FAT$fat: mcopy out"
    diff -r tree back/tree >&2 || fail "FAT$fat: mcopy got out other bytes than varnovp put in"
    [ "$(label_of $img)" = "OURS$fat" ] || fail "FAT$fat: label from mkfs: $(label_of $img)"

    # --- mcopy in (on an image mtools made), varnovp copy out ---
    theirs=theirs$fat.img
    rm -f $theirs
    # shellcheck disable=SC2086
    mformat -C -i $theirs $mfargs :: >/dev/null
    mcopy -s -i $theirs tree ::/ || fail "FAT$fat: mcopy in"
    rm -rf out && mkdir out
    while IFS= read -r f; do
        rel=${f#./}
        "$V" copy $theirs "::/tree/$rel" out/file || { fail "FAT$fat: varnovp copy out $rel"; continue; }
        cmp -s out/file "tree/$rel" || fail "FAT$fat: varnovp got out other bytes of $rel than mcopy put in"
        [ "$("$V" cat $theirs "::/tree/$rel" | cksum)" = "$(cksum <"tree/$rel")" ] || fail "FAT$fat: cat $rel"
    done < <(cd tree && find . -type f)
    "$V" copy $theirs ::/tree/ONE.BIN ::/tree/SECTOR.BIN out/ || fail "FAT$fat: copy two files into a directory"
    cmp -s out/SECTOR.BIN tree/SECTOR.BIN || fail "FAT$fat: SECTOR.BIN copied into a directory"

    # --- the listing agrees with mdir (but for case: mtools marks lower-case short names with
    # flags that the listing does not apply) ---
    ours_list=$("$V" ls --recursive $theirs | awk '{ $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print toupper($0) }' | sort)
    mdir_list=$(mdir -/ -b -i $theirs :: | sed 's|^::||' | tr a-z A-Z | sort)
    [ "$ours_list" = "$mdir_list" ] || { fail "FAT$fat: ls --recursive differs from mdir"; diff <(echo "$ours_list") <(echo "$mdir_list") >&2 || true; }

    # --- mkdir, rm, label, as mtools sees them ---
    "$V" mkdir $img ::/NEW/INNER ::/OTHER || fail "FAT$fat: mkdir"
    "$V" rm $img ::/tree/ONE.BIN || fail "FAT$fat: rm a file"
    "$V" rm --recursive $img "::/tree/Long directory name" || fail "FAT$fat: rm --recursive"
    "$V" label $img RENAMED || fail "FAT$fat: label"
    fsck_clean $img "FAT$fat after mkdir, rm and label"
    listing=$(mdir -/ -b -i $img :: | sort)
    for want in ::/NEW/INNER/ ::/OTHER/ ::/tree/Sub/cluster.bin; do
        grep -qxF "$want" <<<"$listing" || fail "FAT$fat: $want missing after mkdir/rm"
    done
    for gone in ::/tree/ONE.BIN "::/tree/Long directory name/"; do
        ! grep -qxF "$gone" <<<"$listing" || fail "FAT$fat: $gone still there after rm"
    done
    [ "$(label_of $img)" = RENAMED ] || fail "FAT$fat: label RENAMED: $(label_of $img)"
    [ "$("$V" label $img)" = RENAMED ] || fail "FAT$fat: varnovp label shows $("$V" label $img)"
    grep -q "FAT$fat\|Fat$fat" <<<"$("$V" info $img)" || fail "FAT$fat: info does not name the type"
    echo "ok: FAT$fat round trips"
done

# --- failures: exit status = result code, with the code's meaning and the last-error text ---
expect_failure() {  # CODE TEXT COMMAND...
    local code=$1 text=$2 status=0
    shift 2
    "$@" >/dev/null 2>err.txt || status=$?
    [ "$status" = "$code" ] || fail "$*: exit status $status, expected $code"
    grep -qF "failed with code $code (" err.txt || fail "$*: no code and meaning: $(cat err.txt)"
    grep -qF -- "$text" err.txt || fail "$*: message lacks \"$text\": $(cat err.txt)"
}
expect_failure 20 "missing.img" "$V" ls missing.img
printf 'not a volume' >junk.img
expect_failure 30 "junk.img" "$V" ls junk.img
expect_failure 19 "NOPE" "$V" cat ours16.img ::/NOPE
expect_failure 16 "::/tree" "$V" cat ours16.img ::/tree
expect_failure 13 "$WORK/nothing-here" "$V" copy ours16.img "$WORK/nothing-here" ::/
"$V" mkfs --size 1440K small.img >/dev/null
head -c 2000000 /dev/urandom >huge.bin
expect_failure 42 "huge.bin" "$V" copy small.img huge.bin ::/huge.bin
fsck_clean small.img "after a copy that filled the volume"
mkdir -p clash && printf 'file' >clash/Sub
expect_failure 14 "Sub" "$V" copy ours16.img clash/Sub ::/tree
status=0; "$V" mkfs --fat 13 x.img 2>/dev/null || status=$?
[ "$status" = 64 ] || fail "mkfs --fat 13: exit status $status"
echo "ok: failures"

finish "all checks passed"
