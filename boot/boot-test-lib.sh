# Shared by the boot tests of tests/integration: builds disk images around the boot code in
# $VARNO_BINARY_DIR/boot and boots them in QEMU, judging by COM1 and the VGA text screen. The
# common part (tools, scratch directory, fail, pass, finish, fsck_clean) is tests/integration/lib.sh.
set -euo pipefail
source "$VARNO_SOURCE_DIR/tests/integration/lib.sh"
BOOT_BIN=$VARNO_BINARY_DIR/boot
export LC_ALL=C

need qemu-system-i386 sfdisk mkfs.fat fsck.fat nasm od awk
need_build "$BOOT_BIN"/{mbr.bin,bootsect-fat.dat,bootsect-fat32.dat,bootsect-fat-exit.dat,bootsect-fat32-exit.dat}

# The exit status QEMU gives when boot code writes value V to the debug-exit port.
debug_exit_status() { echo $(( ($1 << 1) | 1 )); }
EXIT_SHOWN=$(debug_exit_status 0x20)
EXIT_FAILED=$(debug_exit_status 0x21)

MESSAGE="This is the example boot environment of varnovp."

# embedded_bytes GENERATED.cpp ARRAY: the bytes of ARRAY in a source made by boot/embed.cmake,
# as lower-case hex a line.
embedded_bytes() {
    sed -n "/ $2\[/,/^};/p" "$1" | grep -o '0x[0-9a-f][0-9a-f]' | sed 's/^0x//'
}
file_bytes() { od -An -v -tx1 "$1" | tr -s ' ' '\n' | sed '/^$/d'; }

# write_bytes IMG OFFSET HEX...: patches single bytes.
write_bytes() {
    local img=$1 offset=$2
    shift 2
    local b
    for b in "$@"; do
        printf "\\x$b" | dd of="$img" bs=1 seek="$offset" conv=notrunc status=none
        offset=$((offset + 1))
    done
}

# copy_range SRC SRC_OFFSET IMG IMG_OFFSET COUNT
copy_range() {
    dd if="$1" of="$3" bs=1 skip="$2" seek="$4" count="$5" conv=notrunc status=none
}

# put_mbr IMG: installs the boot program as the library does, keeping bytes 220-223 and
# 440-443. Bytes 220-223 are made 0xFF first: code that ran into them would crash.
put_mbr() {
    local img=$1 mbr=$BOOT_BIN/mbr.bin
    write_bytes "$img" 220 ff ff ff ff
    copy_range "$mbr" 0 "$img" 0 220
    copy_range "$mbr" 224 "$img" 224 216
    copy_range "$mbr" 444 "$img" 444 2
}

# put_fat_code IMG SECTOR TEMPLATE: bytes 0-10 and 62-509 of a FAT12/16 template into the boot
# sector at SECTOR, keeping its parameter block.
put_fat_code() {
    local img=$1 at=$(( $2 * 512 )) tpl=$3
    copy_range "$tpl" 0 "$img" "$at" 11
    copy_range "$tpl" 62 "$img" $((at + 62)) 448
}

# put_fat32_code IMG SECTOR TEMPLATE: a 1,024-byte FAT32 template placed as the formatter does:
# bytes 0-10 and 90-509 into the boot sector and its backup (volume sectors 0 and 6), the
# second half into volume sectors 2 and 8.
put_fat32_code() {
    local img=$1 first=$2 tpl=$3 s
    for s in 0 6; do
        copy_range "$tpl" 0 "$img" $(( (first + s) * 512 )) 11
        copy_range "$tpl" 90 "$img" $(( (first + s) * 512 + 90 )) 420
    done
    for s in 2 8; do
        copy_range "$tpl" 512 "$img" $(( (first + s) * 512 )) 512
    done
}

# new_disk IMG SIZE SFDISK_SCRIPT: a sparse disk with a table made by sfdisk. Big disks get the
# 255-head, 63-sector BIOS geometry that sfdisk assumes for its CHS fields.
new_disk() {
    rm -f "$1"
    truncate -s "$2" "$1"
    printf '%b' "$3" | sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null
}

# fat_volume FILE SECTORS FATBITS HIDDEN: a volume image made by mkfs.fat.
fat_volume() {
    rm -f "$1"
    truncate -s $(( $2 * 512 )) "$1"
    mkfs.fat -F "$3" -s 1 -h "$4" -n EXAMPLE "$1" >/dev/null
}

# place FILE IMG SECTOR: writes a volume image into a disk image.
place() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc,sparse status=none; }

# boot NAME EXPECT QEMU_ARGS...: boots, waits until COM1 shows EXPECT (at most 20 s), saves the
# text screen, then ends QEMU unless the code already did. Leaves $WORK/NAME.serial,
# $WORK/NAME.screen (80 columns a line) and BOOT_STATUS (QEMU's exit status).
boot() {
    local name=$1 expect=$2
    shift 2
    local serial=$WORK/$name.serial screen=$WORK/$name.vga
    rm -f "$serial" "$screen" "$WORK/$name.screen"
    : >"$serial"
    set +e
    {
        local i
        for i in $(seq 200); do
            grep -qF -- "$expect" "$serial" && break
            sleep 0.1
        done
        sleep 0.2
        echo "pmemsave 0xb8000 4000 \"$screen\""
        sleep 0.2
        echo quit
    } 2>/dev/null | timeout 60 qemu-system-i386 -display none -no-reboot -nic none -monitor stdio \
        -serial "file:$serial" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@" >"$WORK/$name.monitor" 2>&1
    BOOT_STATUS=${PIPESTATUS[1]}
    set -e
    if [ -f "$screen" ]; then
        od -An -v -tu1 -w2 "$screen" | awk '{ printf "%c", ($1 >= 32 && $1 < 127) ? $1 : 32 } NR % 80 == 0 { print "" }' \
            >"$WORK/$name.screen"
    else
        : >"$WORK/$name.screen"
    fi
}

# check_serial NAME TEXT / check_screen NAME TEXT / check_status NAME STATUS, and the
# negative forms, record a failure with context instead of stopping.
check_serial() {
    grep -qF -- "$2" "$WORK/$1.serial" || { fail "$1: COM1 lacks \"$2\""; sed 's/^/    serial: /' "$WORK/$1.serial" >&2 || true; }
}
check_no_serial() {
    ! grep -qF -- "$2" "$WORK/$1.serial" || fail "$1: COM1 shows \"$2\""
}
check_screen() {
    grep -qF -- "$2" "$WORK/$1.screen" || { fail "$1: screen lacks \"$2\""; grep -v '^ *$' "$WORK/$1.screen" | sed 's/^/    screen: /' >&2 || true; }
}
check_no_screen() {
    ! grep -qF -- "$2" "$WORK/$1.screen" || fail "$1: screen shows \"$2\""
}
check_status() {
    [ "$BOOT_STATUS" = "$2" ] || fail "$1: QEMU exit status $BOOT_STATUS, expected $2"
}
