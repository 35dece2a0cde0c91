#!/usr/bin/env bash
# The example boot code in QEMU, placed the way the formatter places a template: a FAT12 floppy
# and FAT32 volumes (whose code continues in volume sectors 2 and 8).
source "$VARNO_SOURCE_DIR/boot/boot-test-lib.sh"

MSG_NO_SECOND="The example boot code could not load its second sector."
fdd() { echo "file=$1,format=raw,if=floppy"; }

# bpb IMG OFFSET COUNT: the parameter block bytes, to show that placing the code kept them.
bpb() { od -An -v -tx1 -j"$2" -N"$3" "$1"; }

# --- templates: the jumps over the parameter block, and nothing in the block itself ---
[ "$(od -An -tx1 -N3 "$BOOT_BIN/bootsect-fat.dat")" = " eb 3c 90" ] || fail "FAT12/16 template does not start with EB 3C 90"
[ "$(od -An -tx1 -N3 "$BOOT_BIN/bootsect-fat32.dat")" = " eb 58 90" ] || fail "FAT32 template does not start with EB 58 90"
[ "$(od -An -tx1 -j510 -N2 "$BOOT_BIN/bootsect-fat.dat")" = " 55 aa" ] || fail "FAT12/16 template unsigned"
[ "$(stat -c %s "$BOOT_BIN/bootsect-fat.dat") $(stat -c %s "$BOOT_BIN/bootsect-fat32.dat")" = "512 1024" ] \
    || fail "template sizes"
for pair in exampleBootSectorFat:bootsect-fat.dat exampleBootCodeFat32:bootsect-fat32.dat; do
    [ "$(embedded_bytes "$BOOT_BIN/ExampleBootSectors.cpp" "${pair%%:*}")" = "$(file_bytes "$BOOT_BIN/${pair#*:}")" ] \
        || fail "${pair%%:*} differs from ${pair#*:}"
done
pass "template layout"

# --- FAT12 floppy made by mkfs.fat ---
for variant in exit shipped; do
    img=$WORK/floppy-$variant.img
    rm -f "$img"
    mkfs.fat -C -n EXAMPLE "$img" 1440 >/dev/null
    before=$(bpb "$img" 11 51)
    tpl=$BOOT_BIN/bootsect-fat.dat
    [ $variant = exit ] && tpl=$BOOT_BIN/bootsect-fat-exit.dat
    put_fat_code "$img" 0 "$tpl"
    [ "$(bpb "$img" 11 51)" = "$before" ] || fail "floppy-$variant: parameter block changed"
    fsck_clean "$img" "floppy-$variant"
    boot "floppy-$variant" "halted" -drive "$(fdd "$img")" -boot a
    check_serial "floppy-$variant" "$MESSAGE"
    check_serial "floppy-$variant" "Real DOS system files belong in the template directory."
    if [ $variant = exit ]; then
        check_status "floppy-$variant" "$EXIT_SHOWN"
    else
        check_status "floppy-$variant" 0       # the shipped code never ends the emulator itself
        check_screen "floppy-$variant" "$MESSAGE"
    fi
    pass "FAT12 floppy, $variant build"
done

# --- FAT32 volume behind the boot program (type 0Ch), and its second-half fallbacks ---
START=2048
SECTORS=139264
while read -r name zero status expect; do
    img=$WORK/$name.img
    new_disk "$img" 9G "label: dos\nstart=$START, size=$SECTORS, type=c, bootable\n"
    vol=$WORK/$name-vol.img
    fat_volume "$vol" $SECTORS 32 $START
    before=$(bpb "$vol" 11 79)
    put_fat32_code "$vol" 0 "$BOOT_BIN/bootsect-fat32-exit.dat"
    [ "$(bpb "$vol" 11 79)" = "$before" ] || fail "$name: parameter block changed"
    fsck_clean "$vol" "$name"
    [ "$zero" = - ] && zero=""                  # volume sectors to blank
    for s in ${zero//,/ }; do
        dd if=/dev/zero of="$vol" bs=512 seek="$s" count=1 conv=notrunc status=none
    done
    place "$vol" "$img" $START
    put_mbr "$img"
    boot "$name" "$expect" -drive "file=$img,format=raw,if=ide"
    check_serial "$name" "$expect"
    check_status "$name" "$(debug_exit_status "$status")"
    pass "FAT32 $name"
done <<CASES
fat32 - 0x20 $MESSAGE
fat32-copy 2 0x20 $MESSAGE
fat32-none 2,8 0x21 $MSG_NO_SECOND
CASES

# --- FAT32 on a diskette: no extended read there, so the code reads by CHS ---
for variant in exit shipped; do
    img=$WORK/fat32-floppy-$variant.img
    rm -f "$img"
    mkfs.fat -C -F 32 -s 1 -n EXAMPLE "$img" 1440 >/dev/null 2>&1
    tpl=$BOOT_BIN/bootsect-fat32.dat
    [ $variant = exit ] && tpl=$BOOT_BIN/bootsect-fat32-exit.dat
    put_fat32_code "$img" 0 "$tpl"
    boot "fat32-floppy-$variant" "halted" -drive "$(fdd "$img")" -boot a
    check_serial "fat32-floppy-$variant" "$MESSAGE"
    if [ $variant = exit ]; then
        check_status "fat32-floppy-$variant" "$EXIT_SHOWN"
    else
        check_status "fat32-floppy-$variant" 0
    fi
    pass "FAT32 diskette, $variant build"
done

finish
