#!/usr/bin/env bash
# make-vp on a 600 MB disk whose machine file says 255 heads, booted in QEMU with BIOS
# translations that give it other head counts: the entry's cylinder, head and sector fields
# then name another sector, and the boot program has to find the partition by its block number.
source "$VARNO_SOURCE_DIR/boot/boot-test-lib.sh"

u8() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' '; }
le32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

dir=$WORK/demo
"$VARNO_SOURCE_DIR/scripts/make-demo-disk.sh" "$dir" --size 600 --geometry 255/63 \
    --boot-sector "$BOOT_BIN/bootsect-fat-exit.dat" >/dev/null
img=$dir/disk.img
if ! "$V" --machine "$dir/machine.ini" make-vp 8 'D:\virtual-partition.cfg' >"$WORK/make.out" 2>&1; then
    sed 's/^/    /' "$WORK/make.out" >&2
    fail "make-vp failed"
    finish
fi

# The new entry (slot 4, offset 494): active, type 04, its CHS fields by 255 heads and 63 sectors.
start=$(le32 "$img" 502)
head=$(u8 "$img" 495)
sector=$(( $(u8 "$img" 496) & 63 ))
cylinder=$(( ($(u8 "$img" 496) & 0xC0) << 2 | $(u8 "$img" 497) ))
[ "$(u8 "$img" 494) $(u8 "$img" 498)" = "128 4" ] || fail "entry 4 is not an active type 04"
[ $(( (cylinder * 255 + head) * 63 + sector - 1 )) = "$start" ] ||
    fail "entry 4: CHS $cylinder/$head/$sector is not block $start by 255 heads"
dd if="$img" of="$WORK/vp-boot.bin" bs=512 skip="$start" count=1 status=none
[ "$(od -An -tx1 -j510 -N2 "$WORK/vp-boot.bin")" = " 55 aa" ] || fail "no boot sector at block $start"
pass "make-vp: type 04 entry at $start, CHS $cylinder/$head/$sector by 255 heads"

# Asks the BIOS for its geometry of a disk like this one (same size, same table).
cat >"$WORK/probe.asm" <<'ASM'
        bits 16
        org 0x7C00
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ah, 0x08
        int 0x13
        mov bh, dh
        inc bh                          ; heads
        and cl, 0x3F                    ; sectors a track
        mov bl, cl
        mov si, t_heads
        call puts
        mov al, bh
        call hex
        mov si, t_sectors
        call puts
        mov al, bl
        call hex
        mov si, t_end
        call puts
        mov al, 0x20
        out 0xF4, al
        cli
        hlt
hex:    push ax
        shr al, 4
        call digit
        pop ax
digit:  and al, 15
        add al, '0'
        cmp al, '9'
        jbe putc
        add al, 7
putc:   mov dx, 0x3F8
        out dx, al
        ret
puts:   lodsb
        test al, al
        jz .r
        call putc
        jmp puts
.r:     ret
t_heads:   db "GEOMETRY ", 0
t_sectors: db "/", 0
t_end:     db ".", 13, 10, 0
        times 446 - ($ - $$) db 0
ASM
nasm -f bin -o "$WORK/probe.bin" "$WORK/probe.asm"
probe=$WORK/probe.img
rm -f "$probe"
truncate -s "$(stat -c %s "$img")" "$probe"
dd if="$img" of="$probe" bs=512 count=1 conv=notrunc status=none
dd if="$WORK/probe.bin" of="$probe" conv=notrunc status=none

# auto is QEMU's default; each gives fewer heads than 255.
for trans in auto none rechs; do
    boot "probe-$trans" "." -drive "file=$probe,format=raw,if=none,id=d" -device "ide-hd,drive=d,bios-chs-trans=$trans"
    geometry=$(sed -n 's/^GEOMETRY \([0-9A-F]*\)\/\([0-9A-F]*\)\..*/\1 \2/p' "$WORK/probe-$trans.serial")
    read -r heads sectors <<<"$geometry"
    if [ -z "$heads" ]; then
        fail "$trans: the probe reported no geometry"
        continue
    fi
    heads=$((16#$heads)) sectors=$((16#$sectors))
    [ "$heads" != 255 ] || fail "$trans: the BIOS has 255 heads: nothing here is translated otherwise"
    # What the entry's CHS fields address under this BIOS: not the partition.
    [ $(( (cylinder * heads + head) * sectors + sector - 1 )) != "$start" ] || fail "$trans: CHS fields still name block $start"

    boot "$trans" "$MESSAGE" -drive "file=$img,format=raw,if=none,id=d" -device "ide-hd,drive=d,bios-chs-trans=$trans"
    check_serial "$trans" "$MESSAGE"
    check_status "$trans" "$EXIT_SHOWN"
    check_no_screen "$trans" "operating system"
    pass "BIOS translation $trans ($heads heads, $sectors sectors): boots by the entry's block number"
done

finish
