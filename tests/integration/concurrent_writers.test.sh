#!/usr/bin/env bash
# One writer per image: while one varnovp process writes an image (a copy, a defrag) or the
# emulated PC's disk (make-vp), a second writer (a copy, a shrink, a mkfs, a make-vp) fails at
# once with "in use" and changes nothing: the image keeps its bytes and its length while the
# first is held; a reader goes on. Judged by fsck.fat -n and the md5 of every file. The first
# writer is caught holding its lock in /proc/locks, so that the two always overlap.
set -u
source "$(dirname "$0")/lib.sh"
need mkfs.fat fsck.fat mcopy mtype mdel
[ -r /proc/locks ] || { echo "SKIP: no /proc/locks"; exit 77; }

data() { seq -f "$1 %011.0f" 1 $(($2 / 16 + 1)) | head -c "$2"; }

# held FILE PID: true once some process holds a lock on FILE; false when PID ended first.
held() {
    local inode
    inode=$(stat -c %i "$1")
    while kill -0 "$2" 2>/dev/null; do
        awk -v ino="$inode" '{ split($6, f, ":"); if (f[3] == ino) found = 1 } END { exit !found }' /proc/locks &&
            return 0
    done
    return 1
}

# held_now FILE: some process holds a lock on FILE at this moment.
held_now() {
    local inode
    inode=$(stat -c %i "$1")
    awk -v ino="$inode" '{ split($6, f, ":"); if (f[3] == ino) found = 1 } END { exit !found }' /proc/locks
}

# overlap WHAT IMG FIRST... -- SECOND...: FIRST in the background; once it holds its lock it is
# stopped (SIGSTOP) while SECOND runs, which must fail with "in use"; then FIRST goes on and must
# succeed.
overlap() {
    local what=$1 img=$2 first=() second=() pid status
    shift 2
    while [ "$1" != -- ]; do first+=("$1"); shift; done
    shift
    second=("$@")
    "${first[@]}" >"$WORK/first.out" 2>&1 &
    pid=$!
    if ! held "$img" "$pid"; then
        # Too quick to be caught: the caller may try again.
        wait "$pid"
        return 2
    fi
    status=0
    # Stopped only while it still holds the lock: a writer that ended or let go between the look
    # and the stop is no overlap, and the caller may try again.
    if ! kill -STOP "$pid" 2>/dev/null || ! held_now "$img"; then
        kill -CONT "$pid" 2>/dev/null
        wait "$pid"
        return 2
    fi
    local before after
    before=$(stat -c %s "$img")-$(md5sum <"$img")
    "${second[@]}" >"$WORK/second.out" 2>&1 || status=$?
    after=$(stat -c %s "$img")-$(md5sum <"$img")
    [ "$before" = "$after" ] || fail "$what: the refused second writer changed the image"
    # A reader is not held off by the writer.
    if [ -n "${READER:-}" ]; then
        $READER >"$WORK/reader.out" 2>&1 || fail "$what: a reader beside the writer: $(cat "$WORK/reader.out")"
    fi
    kill -CONT "$pid"
    [ "$status" -ne 0 ] || fail "$what: the second writer succeeded"
    grep -q "${REFUSAL:-in use}" "$WORK/second.out" || fail "$what: the second writer said: $(cat "$WORK/second.out")"
    wait "$pid" || fail "$what: the first writer failed: $(cat "$WORK/first.out")"
    return 0
}

# Retried while the first writer slips past: the first's work is then simply done again.
expect_overlap() {
    local attempt
    for attempt in 1 2 3 4 5; do
        overlap "$@" && return 0
    done
    fail "$1: the first writer was never caught holding its lock"
}

# --- two copies into one image, then a defrag and a copy ------------------------------------
img=$WORK/a.img
mkfs.fat -C -F 32 -s 8 -i 20261225 "$img" $((512 * 1024)) >/dev/null
mkdir -p "$WORK/tree"
for i in $(seq 1 60); do data "T$i" $((i * 50000)) >"$WORK/tree/F$i.BIN"; done
data ONE 5000 >"$WORK/one.txt"
READER="$V info $img" expect_overlap "copy + copy" "$img" "$V" copy "$img" "$WORK/tree" ::/TREE -- "$V" copy "$img" "$WORK/one.txt" ::/ONE.TXT
fsck_clean "$img" "copy + copy"
for i in $(seq 1 60); do
    mtype -i "$img" "::/TREE/tree/F$i.BIN" | cmp -s - "$WORK/tree/F$i.BIN" || fail "copy + copy: TREE/tree/F$i.BIN"
done
mtype -i "$img" ::/ONE.TXT >/dev/null 2>&1 && fail "copy + copy: the refused copy left ONE.TXT"
pass "copy + copy: the second refused, every file of the first whole, fsck.fat clean"

# A fragmented BIG.DAT: pads between its pieces.
for i in $(seq 1 24); do data "P$i" 2000000 >"$WORK/pad"; mcopy -i "$img" "$WORK/pad" "::/P$i.BIN"; done
for i in $(seq 1 2 24); do mdel -i "$img" "::/P$i.BIN"; done
printf '\002\000\000\000' | dd of="$img" bs=1 seek=$((512 + 492)) conv=notrunc status=none
data BIG $((40 * 1024 * 1024)) >"$WORK/big"
mcopy -i "$img" "$WORK/big" ::/BIG.DAT
expect_overlap "defrag + copy" "$img" "$V" defrag "$img" /BIG.DAT -- "$V" copy "$img" "$WORK/one.txt" ::/ONE.TXT
fsck_clean "$img" "defrag + copy"
mtype -i "$img" ::/BIG.DAT | cmp -s - "$WORK/big" || fail "defrag + copy: BIG.DAT"
mtype -i "$img" ::/ONE.TXT >/dev/null 2>&1 && fail "defrag + copy: the refused copy left ONE.TXT"
expect_overlap "copy + shrink" "$img" "$V" copy "$img" "$WORK/tree" ::/TREE2 -- "$V" shrink "$img" 300M
fsck_clean "$img" "copy + shrink"
[ "$(stat -c %s "$img")" = $((512 * 1024 * 1024)) ] || fail "copy + shrink: the refused shrink cut the image"
# mkfs would make the image another length and a new volume: the lock comes first.
expect_overlap "copy + mkfs" "$img" "$V" copy "$img" "$WORK/tree" ::/TREE3 -- "$V" mkfs --fat 16 --size 64M "$img"
fsck_clean "$img" "copy + mkfs"
[ "$(stat -c %s "$img")" = $((512 * 1024 * 1024)) ] || fail "copy + mkfs: the refused mkfs resized the image"
mtype -i "$img" ::/BIG.DAT | cmp -s - "$WORK/big" || fail "copy + mkfs: BIG.DAT"
pass "defrag + copy, copy + shrink, copy + mkfs: the second refused, BIG.DAT whole, fsck.fat clean"

# --- two make-vp on one emulated PC ---------------------------------------------------------
if command -v nasm >/dev/null && command -v sfdisk >/dev/null && [ -f "$VARNO_BINARY_DIR/boot/bootsect-fat-exit.dat" ]; then
    dir=$WORK/pc
    "$VARNO_SOURCE_DIR/scripts/make-demo-disk.sh" "$dir" --fat 32 --start 2048 --windows XP --size 256 \
        --geometry 16/63 --boot-sector "$VARNO_BINARY_DIR/boot/bootsect-fat-exit.dat" >/dev/null ||
        fail "make-demo-disk.sh"
    cp "$dir/disk.img" "$WORK/disk-before.img"
    for attempt in $(seq 1 20); do
        cp "$WORK/disk-before.img" "$dir/disk.img"
        # The export's code 5 (sector 0 of the boot disk cannot be read), with its cause.
        REFUSAL="code 5 .*in use by another program" overlap "make-vp + make-vp" "$dir/disk.img" \
            "$V" --machine "$dir/machine.ini" make-vp 8 'D:\virtual-partition.cfg' -- \
            "$V" --machine "$dir/machine.ini" make-vp 8 'D:\virtual-partition.cfg'
        [ $? = 2 ] || break
    done
    [ "$attempt" -lt 20 ] || fail "make-vp + make-vp: the first never caught holding its lock"
    dd if="$dir/disk.img" of="$WORK/c.img" bs=512 skip=2048 status=none
    fsck_clean "$WORK/c.img" "make-vp + make-vp: C:"
    # The emulated PC's disk lock and the one a command takes on the image file are one lock.
    for attempt in $(seq 1 20); do
        cp "$WORK/disk-before.img" "$dir/disk.img"
        overlap "make-vp + mkfs" "$dir/disk.img" \
            "$V" --machine "$dir/machine.ini" make-vp 8 'D:\virtual-partition.cfg' -- \
            "$V" mkfs --fat 16 --size 64M "$dir/disk.img"
        [ $? = 2 ] || break
    done
    [ "$attempt" -lt 20 ] || fail "make-vp + mkfs: the first never caught holding its lock"
    [ "$(stat -c %s "$dir/disk.img")" = "$(stat -c %s "$WORK/disk-before.img")" ] ||
        fail "make-vp + mkfs: the refused mkfs resized the disk"
    dd if="$dir/disk.img" of="$WORK/c.img" bs=512 skip=2048 status=none
    fsck_clean "$WORK/c.img" "make-vp + mkfs: C:"
    pass "make-vp + make-vp, make-vp + mkfs: the second refused with its cause, C: clean"
else
    echo "note: nasm, sfdisk or the boot binaries missing: make-vp + make-vp not run"
fi

finish
