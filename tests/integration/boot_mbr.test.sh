#!/usr/bin/env bash
# The master boot program in QEMU: which partition it starts, how, and what it says when it
# cannot. Judged by COM1, the VGA text screen and QEMU's exit status.
source "$VARNO_SOURCE_DIR/boot/boot-test-lib.sh"

MSG_INVALID="Invalid partition table"
MSG_LOAD="Error loading operating system"
MSG_MISSING="Missing operating system"
DISK=9G                          # big enough for 255 heads and 63 sectors in the BIOS
VOLUME=$WORK/fat16.img           # FAT16 with the example code that ends QEMU
fat_volume "$VOLUME" 16384 16 2048
put_fat_code "$VOLUME" 0 "$BOOT_BIN/bootsect-fat-exit.dat"

hd() { echo "file=$1,format=raw,if=ide"; }
entry() { echo $(( 446 + 16 * $1 )); }   # byte offset of table entry N

# Boots IMG from the hard disk and expects the example's message and its exit.
expect_example() {
    local name=$1 img=$2
    boot "$name" "$MESSAGE" -drive "$(hd "$img")"
    check_serial "$name" "$MESSAGE"
    check_status "$name" "$EXIT_SHOWN"
    check_no_screen "$name" "$MSG_INVALID"
    check_no_screen "$name" "$MSG_LOAD"
    check_no_screen "$name" "$MSG_MISSING"
}

# Boots IMG and expects the boot program to stop with TEXT on the screen and on COM1.
expect_stop() {
    local name=$1 img=$2 text=$3
    boot "$name" "$text" -drive "$(hd "$img")"
    check_screen "$name" "$text"
    check_serial "$name" "$text"
    check_status "$name" 0              # still running when the monitor ended it
}

# --- the library's copy is the program booted here, and leaves the kept bytes free ---
[ "$(embedded_bytes "$BOOT_BIN/MbrBootProgram.cpp" mbrBootProgram)" = "$(file_bytes "$BOOT_BIN/mbr.bin")" ] \
    || fail "mbrBootProgram differs from mbr.bin"
[ "$(od -An -tx1 -j220 -N4 "$BOOT_BIN/mbr.bin") $(od -An -tx1 -j440 -N6 "$BOOT_BIN/mbr.bin")" = " 00 00 00 00  00 00 00 00 00 00" ] \
    || fail "mbr.bin uses bytes 220-223 or 440-445"
pass "embedded program"

# --- started by CHS from the entry (type 04h), the code never touching bytes 220-223 ---
img=$WORK/chs.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4, bootable\n'
before=$(sfdisk -d "$img")
place "$VOLUME" "$img" 2048
put_mbr "$img"
[ "$(sfdisk -d "$img")" = "$before" ] || fail "chs: installing the boot program changed the table"
[ "$(od -An -tx1 -j440 -N4 "$img")" = "$(printf '%s' "$before" | sed -n 's/^label-id: 0x\(..\)\(..\)\(..\)\(..\)$/ \4 \3 \2 \1/p')" ] \
    || fail "chs: disk signature not kept"
expect_example chs "$img"
pass "type 04h by CHS"

# --- type 0Eh reads by block number: CHS fields that point elsewhere are ignored ---
img=$WORK/lba.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=e, bootable\n'
place "$VOLUME" "$img" 2048
put_mbr "$img"
write_bytes "$img" $(( $(entry 0) + 1 )) 00 02 00     # CHS 0/0/2: an empty sector
expect_example lba "$img"
pass "type 0Eh by extended read"

# --- a partition beyond cylinder 1023, whose CHS fields can only say 1023/254/63 ---
img=$WORK/far.img
start=$(( 1024 * 255 * 63 ))
new_disk "$img" $DISK "label: dos\nstart=$start, size=16384, type=e, bootable\n"
[ "$(od -An -tx1 -j$(( $(entry 0) + 1 )) -N3 "$img")" = " fe ff ff" ] || fail "far: sfdisk wrote unexpected CHS fields"
far_volume=$WORK/far-fat16.img
fat_volume "$far_volume" 16384 16 $start
put_fat_code "$far_volume" 0 "$BOOT_BIN/bootsect-fat-exit.dat"
place "$far_volume" "$img" $start
put_mbr "$img"
expect_example far "$img"
pass "type 0Eh beyond cylinder 1023"

# --- hand-over: DS:SI at the active entry (here the last slot), DL the boot drive ---
cat >"$WORK/probe.asm" <<'ASM'
        bits 16
        org 0x7C00
        cli
        mov ax, ds
        xor bx, bx
        mov ss, bx
        mov sp, 0x7C00
        sti
        push ax                         ; DS
        push si                         ; SI
        push dx                         ; DL
        mov al, [si]
        push ax                         ; the entry's boot flag
        push word [si + 8]              ; its first block
        push word [si + 10]
        mov ds, bx
        cld
        mov si, text
        mov cx, 6
.field:
        call puts
        pop ax
        cmp cx, 4                       ; fields 4 and 3 (flag, DL) are bytes
        ja .word
        cmp cx, 3
        jb .word
        mov ah, al                      ; byte fields: two digits
        mov bp, 2
        jmp .digits
.word:
        mov bp, 4
.digits:
        rol ax, 4
        push ax
        and al, 15
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 7
.put:
        call putc
        pop ax
        dec bp
        jnz .digits
        loop .field
        call puts
        mov al, 0x20
        out 0xF4, al
        cli
        hlt
puts:
        lodsb
        test al, al
        jz .ret
        call putc
        jmp puts
.ret:
        ret
putc:
        push dx
        mov dx, 0x3F8
        out dx, al
        pop dx
        ret
text:   db "LBA=", 0, "", 0, " FLAG=", 0, " DL=", 0, " SI=", 0, " DS=", 0, ".", 13, 10, 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
ASM
nasm -f bin -o "$WORK/probe.bin" "$WORK/probe.asm"
img=$WORK/handover.img
new_disk "$img" $DISK "label: dos\n$img""1 : start=2048, size=16384, type=4\n$img""4 : start=40960, size=2048, type=4, bootable\n"
place "$VOLUME" "$img" 2048
dd if="$WORK/probe.bin" of="$img" bs=512 seek=40960 conv=notrunc status=none
put_mbr "$img"
boot handover "." -drive "$(hd "$img")"
check_serial handover "LBA=0000A000 FLAG=80 DL=80 SI=07EE DS=0000."
check_status handover "$EXIT_SHOWN"
pass "hand-over registers"

# --- no active entry: interrupt 18h, and the BIOS starts the next device (a floppy) ---
img=$WORK/none.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4\n'
put_mbr "$img"                                          # partition left blank: no signature
floppy_img=$WORK/next.img
rm -f "$floppy_img"
mkfs.fat -C "$floppy_img" 1440 >/dev/null
put_fat_code "$floppy_img" 0 "$BOOT_BIN/bootsect-fat-exit.dat"
boot none "$MESSAGE" -drive "$(hd "$img")" -drive "file=$floppy_img,format=raw,if=floppy" -boot order=ca
check_serial none "$MESSAGE"
check_status none "$EXIT_SHOWN"
for text in "$MSG_INVALID" "$MSG_LOAD" "$MSG_MISSING"; do
    check_no_screen none "$text"
    check_no_serial none "$text"
done
pass "no active entry"

# --- boot flags other than one 80h among zeros ---
while read -r name flags; do
    img=$WORK/$name.img
    new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4\nstart=18432, size=16384, type=4\nstart=34816, size=16384, type=4\nstart=51200, size=16384, type=4\n'
    for s in 2048 18432 34816 51200; do place "$VOLUME" "$img" $s; done
    put_mbr "$img"
    i=0
    for f in $flags; do write_bytes "$img" "$(entry $i)" "$f"; i=$((i + 1)); done
    expect_stop "$name" "$img" "$MSG_INVALID"
    pass "boot flags $flags"
done <<'CASES'
two_active   80 00 80 00
stray_before 01 80 00 00
stray_after  00 80 00 7f
last_active_first_stray 81 00 00 80
CASES

# --- no signature in any round: by CHS, by block number, FAT32 with an unsigned backup too ---
while read -r name type; do
    img=$WORK/$name.img
    new_disk "$img" $DISK "label: dos\nstart=2048, size=139264, type=$type, bootable\n"
    put_mbr "$img"
    expect_stop "$name" "$img" "$MSG_MISSING"
    pass "missing signature, type $type"
done <<'CASES'
missing 4
missing_lba e
missing_fat32_chs b
missing_fat32_lba c
CASES

# --- the last round reads the entry's block number: CHS fields that another BIOS translation
# made, pointing at an empty sector or at none the BIOS can read ---
while read -r name chs; do
    img=$WORK/$name.img
    new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4, bootable\n'
    place "$VOLUME" "$img" 2048
    put_mbr "$img"
    write_bytes "$img" $(( $(entry 0) + 1 )) $chs
    expect_example "$name" "$img"
    pass "type 04h by block number after CHS $chs"
done <<'CASES'
chs_empty 00 02 00
chs_unreadable 00 00 00
CASES
img=$WORK/chs_unreadable_empty.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4, bootable\n'
put_mbr "$img"
write_bytes "$img" $(( $(entry 0) + 2 )) 00
expect_stop chs_unreadable_empty "$img" "$MSG_MISSING"
pass "type 04h: CHS unreadable, the block number unsigned"

# --- reads that keep failing: a block beyond the disk, also behind a CHS address with sector 0 ---
img=$WORK/beyond.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=e, bootable\n'
put_mbr "$img"
write_bytes "$img" $(( $(entry 0) + 8 )) 00 00 00 7f          # block 7F000000h
expect_stop beyond "$img" "$MSG_LOAD"
img=$WORK/badchs.img
new_disk "$img" $DISK 'label: dos\nstart=2048, size=16384, type=4, bootable\n'
place "$VOLUME" "$img" 2048
put_mbr "$img"
write_bytes "$img" $(( $(entry 0) + 2 )) 00
write_bytes "$img" $(( $(entry 0) + 8 )) 00 00 00 7f
expect_stop badchs "$img" "$MSG_LOAD"
pass "read errors"

# --- FAT32: a damaged boot sector falls back to the backup six sectors on ---
while read -r name type start; do
    img=$WORK/$name.img
    new_disk "$img" $DISK "label: dos\nstart=$start, size=139264, type=$type, bootable\n"
    vol=$WORK/$name-fat32.img
    fat_volume "$vol" 139264 32 "$start"
    put_fat32_code "$vol" 0 "$BOOT_BIN/bootsect-fat32-exit.dat"
    write_bytes "$vol" 510 00 00                                 # primary boot sector unsigned
    place "$vol" "$img" "$start"
    put_mbr "$img"
    expect_example "$name" "$img"
    pass "FAT32 backup boot sector, type $type at $start"
done <<'CASES'
backup_chs b 32127
backup_lba c 2048
CASES

finish
