#!/usr/bin/env bash
# make-vp on an emulated PC whose drive C: is a FAT partition of a disk image (built by
# scripts/make-demo-disk.sh), judged by sfdisk, fsck.fat and mtools; then the disk boots in QEMU
# into the virtual partition's boot code. The same preparation one export at a time goes through
# construct-vp --size, and the single boot-disk subcommands run on the disk it prepared. Multi-boot
# disks (C: partition 2, another partition active) get the entry inside VAVADURE.DAT; a disk that
# is prepared already is refused with 25 and left byte-identical.
source "$VARNO_SOURCE_DIR/boot/boot-test-lib.sh"
need mdir mtype mcopy mlabel mshowfat
CONFIG='D:\virtual-partition.cfg'

le16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
le32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
u8() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' '; }
# sectors FILE START COUNT OUT: copies a range of 512-byte sectors out of an image.
sectors() { dd if="$1" of="$4" bs=512 skip="$2" count="$3" conv=sparse status=none; }
# entry IMG N: "start size type bootable" of partition N as sfdisk -d lists it.
entry() {
    sfdisk -d "$1" | awk -v dev="$1$2" '$1 == dev {
        s = $0; gsub(/[=,]/, " ", s); split(s, f, " ")
        for (i = 1; i in f; i++) { if (f[i] == "start") st = f[i+1]; if (f[i] == "size") sz = f[i+1]; if (f[i] == "type") ty = f[i+1] }
        print st, sz, ty, (index($0, "bootable") ? "bootable" : "-") }'
}

# prepared NAME DIR TYPE FILES...: judges a disk after the preparation: the table (a new entry
# of TYPE), sector 0, C:, the virtual partition (which must hold FILES) and its boot in QEMU.
# Leaves the partition as DIR/vp.img and its MBR.BIN as DIR/mbr-inside.bin; true when the disk
# booted.
prepared() {
    local name=$1 dir=$2 type=$3
    shift 3
    local img=$dir/disk.img start count cylinder before
    before=$(failures)
    read -r start count cylinder <"$dir/layout"

    # The table: entries 1-3 as they were but none active, one new active entry of type 04 or 0E
    # (the highest slot) inside the partition of C:.
    local n
    for n in 1 2 3; do
        [ "$(entry "$img" $n)" = "$(sed -n "${n}p" "$dir/table-before" | sed 's/ bootable$/ -/')" ] ||
            fail "$name: entry $n is '$(entry "$img" $n)', was '$(sed -n "${n}p" "$dir/table-before")'"
    done
    read -r vstart vcount vtype vboot <<<"$(entry "$img" 4)"
    [ "$vtype" = "$type" ] || fail "$name: new entry has type '$vtype', expected $type"
    # Beyond cylinder 1023 both cylinder fields say 1023.
    if [ "$type" = e ]; then
        local first=$(( ($(u8 "$img" 496) & 0xC0) << 2 | $(u8 "$img" 497) ))
        local last=$(( ($(u8 "$img" 500) & 0xC0) << 2 | $(u8 "$img" 501) ))
        [ "$first $last" = "1023 1023" ] || fail "$name: cylinder fields are $first and $last, not 1023"
    fi
    [ "$vboot" = bootable ] || fail "$name: new entry is not active"
    if [ -z "$vstart" ] || [ "$vstart" -lt "$start" ] || [ $(( vstart + vcount )) -gt $(( start + count )) ]; then
        fail "$name: new entry '$vstart+$vcount' does not lie inside C: ($start+$count)"
        sfdisk -d "$img" >&2
        return 1
    fi
    [ $(( vstart % cylinder )) = 0 ] || fail "$name: partition starts at $vstart, not on a cylinder"
    # Both ends are rounded up to cylinders: at most one cylinder short of 8 MB.
    [ "$vcount" -gt $(( 8 * 2048 - cylinder )) ] || fail "$name: partition of $vcount sectors for 8 MB"

    # The boot program: the library's, with bytes 220-223 and the disk signature kept.
    sectors "$img" 0 1 "$WORK/sector0.bin"
    cmp -s -n 220 "$WORK/sector0.bin" "$BOOT_BIN/mbr.bin" || fail "$name: boot program bytes 0-219"
    cmp -s -i 224 -n 216 "$WORK/sector0.bin" "$BOOT_BIN/mbr.bin" || fail "$name: boot program bytes 224-439"
    cmp -s -i 440 -n 4 "$WORK/sector0.bin" "$dir/old-sector0.bin" || fail "$name: disk signature not kept"

    # C: is still a clean volume, and VAVADURE.DAT one run of clusters that holds the partition.
    local cvol=$WORK/c.img
    sectors "$img" "$start" "$count" "$cvol"
    fsck_clean "$cvol" "$name C:"
    local spc spf data runs
    spc=$(u8 "$cvol" 13)
    spf=$(le16 "$cvol" 22)
    [ "$spf" = 0 ] && spf=$(le32 "$cvol" 36)
    data=$(( start + $(le16 "$cvol" 14) + $(u8 "$cvol" 16) * spf + $(le16 "$cvol" 17) * 32 / 512 ))
    runs=$(mshowfat -i "$cvol" ::/VAVADURE.DAT 2>&1 | sed 's/^[^<]*//')
    if [[ $runs =~ ^\<([0-9]+)-([0-9]+)\>$ ]]; then
        local first=$(( data + (BASH_REMATCH[1] - 2) * spc )) after=$(( data + (BASH_REMATCH[2] - 1) * spc ))
        [ "$vstart" -ge "$first" ] && [ $(( vstart + vcount )) -le "$after" ] ||
            fail "$name: partition $vstart+$vcount is not inside VAVADURE.DAT (sectors $first-$after)"
    else
        fail "$name: VAVADURE.DAT is not one run of clusters: $runs"
    fi
    rm -f "$cvol"

    # The virtual partition: a clean FAT16 volume labelled -VPSVRBOOT- holding FILES.
    local vp=$dir/vp.img f
    sectors "$img" "$vstart" "$vcount" "$vp"
    fsck_clean "$vp" "$name VP"
    [ "$(od -An -c -j54 -N5 "$vp" | tr -d ' ')" = FAT16 ] || fail "$name: VP is not FAT16"
    [ "$(le32 "$vp" 28)" = "$vstart" ] || fail "$name: VP hidden sectors $(le32 "$vp" 28), not $vstart"
    mlabel -s -i "$vp" :: 2>&1 | grep -q "Volume label is -VPSVRBOOT-" || fail "$name: VP label"
    mdir -/ -b -i "$vp" :: >"$WORK/vp.list" 2>&1
    for f in "$@"; do
        grep -qx "::/$f" "$WORK/vp.list" || fail "$name: VP lacks $f"
    done
    mcopy -n -i "$vp" ::/MBR.BIN "$dir/mbr-inside.bin" 2>/dev/null || fail "$name: no MBR.BIN"

    # It boots: the BIOS runs our boot program, which loads the virtual partition's boot sector.
    boot "$name" "$MESSAGE" -drive "file=$img,format=raw,if=ide"
    check_serial "$name" "$MESSAGE"
    check_status "$name" "$EXIT_SHOWN"
    [ "$(failures)" = "$before" ]
}

# table_before DIR: entries 1-3 of DIR/disk.img, a line each (empty for an unused entry).
table_before() {
    local n
    for n in 1 2 3; do echo "$(entry "$1/disk.img" $n)"; done >"$1/table-before"
}

# new_demo NAME FAT START WINDOWS [SIZE-MB HEADS]: a fresh demo disk in $WORK/NAME (64 MB, 16
# heads), its sector 0 and entry 1 kept, and C:'s start, size and the cylinder size in DIR/layout.
new_demo() {
    local dir=$WORK/$1 size=${5:-64} heads=${6:-16}
    "$VARNO_SOURCE_DIR/scripts/make-demo-disk.sh" "$dir" --fat "$2" --start "$3" --windows "$4" \
        --size "$size" --geometry "$heads/63" --boot-sector "$BOOT_BIN/bootsect-fat-exit.dat" >/dev/null
    sectors "$dir/disk.img" 0 1 "$dir/old-sector0.bin"
    table_before "$dir"
    echo "$3 $(( size * 2048 - $3 )) $(( heads * 63 ))" >"$dir/layout"
}

# multiboot NAME WINDOWS OTHER-TYPE: a demo disk whose C: is partition 2 from sector 40960, not
# active, behind an active partition 1 of OTHER-TYPE (83, or 6 formatted as FAT16) from 2048.
multiboot() {
    local dir=$WORK/$1
    new_demo "$1" 16 40960 "$2"
    printf 'label: dos\nlabel-id: 0x56504456\nstart=2048, size=38912, type=%s, bootable\nstart=40960, size=%s, type=6\n' \
        "$3" $(( 64 * 2048 - 40960 )) |
        sfdisk -q --no-reread --no-tell-kernel --wipe never --wipe-partitions never "$dir/disk.img" >/dev/null 2>&1
    [ "$3" = 6 ] && mkfs.fat -F 16 -g 16/63 -h 2048 --offset 2048 -n OTHER "$dir/disk.img" $(( 38912 / 2 )) >/dev/null 2>&1
    sed -i 's/^partition = 1$/partition = 2/' "$dir/machine.ini"
    sectors "$dir/disk.img" 0 1 "$dir/old-sector0.bin"
    table_before "$dir"
}
# run_ok NAME LOG COMMAND...: true when the command succeeds; otherwise says so with its output.
run_ok() {
    local name=$1 log=$2
    shift 2
    "$@" >"$log" 2>&1 && return 0
    fail "$name: varnovp ${*:4} failed"
    sed 's/^/    /' "$log" >&2
    return 1
}

# status NAME EXPECTED MACHINE ARGUMENTS...: runs a subcommand on MACHINE, its output in $WORK/out
# and $WORK/err, and expects its exit status.
status() {
    local name=$1 expected=$2 machine=$3 code=0
    shift 3
    "$V" --machine "$machine" "$@" >"$WORK/out" 2>"$WORK/err" || code=$?
    [ "$code" = "$expected" ] || { fail "$name: exit status $code, expected $expected"; sed 's/^/    /' "$WORK/err" >&2; }
}
# logs_hold NAME DIR FIRST-LINE FILES...: the log that extract-logs wrote to D:\logs.txt starts
# with FIRST-LINE and holds each of FILES under its header.
logs_hold() {
    local name=$1 dir=$2 first=$3 f
    shift 3
    # Written as a Windows text file: lines end in CR LF.
    tr -d '\r' <"$dir/d/logs.txt" >"$WORK/logs.txt"
    [ "$(head -n 1 "$WORK/logs.txt")" = "$first" ] || fail "$name: extract-logs begins '$(head -n 1 "$WORK/logs.txt")'"
    for f in "$@"; do
        grep -qxF -- "-- $f $(printf '%*s' $(( 75 - ${#f} )) '' | tr ' ' -)" "$WORK/logs.txt" ||
            fail "$name: extract-logs has no header for $f"
    done
    mtype -i "$dir/vp.img" ::/AUTOEXEC.BAT | tr -d '\r' >"$WORK/autoexec.bat"
    grep -qxF -- "$(sed -n 2p "$WORK/autoexec.bat")" "$WORK/logs.txt" || fail "$name: extract-logs lacks AUTOEXEC.BAT's text"
}

# --- make-vp, case by case: the file system of C:, where C: starts, the Windows family ---
while read -r name fat start windows size heads type; do
    new_demo "$name" "$fat" "$start" "$windows" "$size" "$heads"
    dir=$WORK/$name
    machine=$dir/machine.ini
    # Without writing sector 0 first: the disk keeps its sector 0.
    if run_ok "$name" "$WORK/make.out" "$V" --machine "$machine" make-vp 8 "$CONFIG" --no-write-mbr; then
        sectors "$dir/disk.img" 0 1 "$WORK/sector0.bin"
        cmp -s "$dir/old-sector0.bin" "$WORK/sector0.bin" || fail "$name: --no-write-mbr changed sector 0"
        if run_ok "$name" "$WORK/make.out" "$V" --machine "$machine" make-vp 8 "$CONFIG" &&
            prepared "$name" "$dir" "$type" IO.SYS MSDOS.SYS COMMAND.COM AUTOEXEC.BAT CONFIG.SYS MBR.BIN \
                VARNO/VRWRAP.EXE VARNO/VSCRIPT.TXT VARNO/DEMO.TXT; then
            cmp -s "$dir/mbr-inside.bin" "$dir/old-sector0.bin" || fail "$name: MBR.BIN is not the old sector 0"
            mtype -i "$dir/vp.img" ::/AUTOEXEC.BAT | grep -q "^VRWRAP.EXE" || fail "$name: AUTOEXEC.BAT does not start the wrapper"
            # The script's operation has not run yet.
            status "$name extract-logs" 0 "$machine" extract-logs 'D:\logs.txt'
            logs_hold "$name" "$dir" "TestOperation 0" 'VARNO\VSCRIPT.TXT' AUTOEXEC.BAT CONFIG.SYS
        fi
    fi
    pass "$name: make-vp, judged by sfdisk, fsck.fat and mtools; boots in QEMU; extract-logs"
done <<'CASES'
xp-fat16-2048 16 2048 XP 64 16 4
xp-fat32-2048 32 2048 XP 64 16 4
xp-fat16-63 16 63 XP 64 16 4
98-fat16-63 16 63 98 64 16 4
xp-beyond-1023 32 16515072 XP 9216 255 e
CASES

# --- multi-boot disks: C: is partition 2 and another partition is active ---
while read -r name windows other; do
    multiboot "$name" "$windows" "$other"
    dir=$WORK/$name
    if run_ok "$name" "$WORK/make.out" "$V" --machine "$dir/machine.ini" make-vp 8 "$CONFIG"; then
        prepared "$name" "$dir" 4 IO.SYS AUTOEXEC.BAT CONFIG.SYS MBR.BIN VARNO/VSCRIPT.TXT &&
            touch "$dir/prepared"
        cmp -s "$dir/mbr-inside.bin" "$dir/old-sector0.bin" || fail "$name: MBR.BIN is not the old sector 0"
    fi
    pass "$name: C: not active; the new entry lies inside VAVADURE.DAT and boots in QEMU"
done <<'CASES'
multiboot-xp-linux XP 83
multiboot-98-linux 98 83
multiboot-xp-fat16 XP 6
multiboot-98-fat16 98 6
CASES

# --- a disk already prepared: every step that would move VAVADURE.DAT refuses, nothing changes ---
for name in multiboot-xp-linux multiboot-98-linux; do
    dir=$WORK/$name
    [ -f "$dir/prepared" ] || continue
    sum=$(md5sum <"$dir/disk.img")
    for step in "make-vp 8 $CONFIG" "make-vp 16 $CONFIG" "defrag-vp 8" \
        "construct-vp C:\VAVADURE.DAT D:\update.reg D:\saved.bin --size 8 --write-mbr"; do
        # shellcheck disable=SC2086
        status "$name: $step" 25 "$dir/machine.ini" $step
        grep -q "already prepared" "$WORK/err" && grep -q "write-mbr" "$WORK/err" ||
            fail "$name: $step: message '$(cat "$WORK/err")'"
        [ "$(md5sum <"$dir/disk.img")" = "$sum" ] || { fail "$name: $step changed the disk"; sum=$(md5sum <"$dir/disk.img"); }
    done
    # Still the same boot, and once sector 0 is back the disk can be prepared again.
    boot "$name again" "$MESSAGE" -drive "file=$dir/disk.img,format=raw,if=ide"
    check_serial "$name again" "$MESSAGE"
    status "$name restore" 0 "$dir/machine.ini" write-mbr "$dir/mbr-inside.bin"
    if run_ok "$name again" "$WORK/make.out" "$V" --machine "$dir/machine.ini" make-vp 12 "$CONFIG"; then
        prepared "$name again" "$dir" 4 IO.SYS AUTOEXEC.BAT MBR.BIN || true
    fi
    pass "$name: prepared twice is refused with 25 and the disk byte-identical; restored, prepared again"
done

# Undone with the saved sector and prepared again: the existing VAVADURE.DAT is used anew.
name=xp-fat16-2048
dir=$WORK/$name
if [ -f "$dir/mbr-inside.bin" ]; then
    status "$name restore" 0 "$dir/machine.ini" write-mbr "$dir/mbr-inside.bin"
    if run_ok "$name again" "$WORK/make.out" "$V" --machine "$dir/machine.ini" make-vp 8 "$CONFIG"; then
        prepared "$name again" "$dir" 4 IO.SYS AUTOEXEC.BAT MBR.BIN VARNO/VSCRIPT.TXT || true
        cmp -s "$dir/mbr-inside.bin" "$dir/old-sector0.bin" || fail "$name again: MBR.BIN is not the first sector 0"
    fi
    pass "restored with write-mbr, then make-vp again boots"
fi

# A failure: its code and text, and sector 0 untouched.
name=missing-configuration
new_demo $name 16 2048 XP
dir=$WORK/$name
sectors "$dir/disk.img" 0 1 "$WORK/before.bin"
status "$name missing configuration" 32 "$dir/machine.ini" make-vp 8 'D:\missing.cfg'
grep -qxF "varnovp: failed with code 32 (the configuration file cannot be loaded): D:\missing.cfg" "$WORK/err" ||
    fail "missing configuration: message '$(cat "$WORK/err")'"
sectors "$dir/disk.img" 0 1 "$WORK/now.bin"
cmp -s "$WORK/now.bin" "$WORK/before.bin" || fail "a failed make-vp changed sector 0"
pass "make-vp without its configuration: 32, sector 0 kept"

# --- the same preparation one export at a time, filled from the template beside the program ---
name=construct-steps
new_demo $name 16 2048 XP
dir=$WORK/$name
img=$dir/disk.img
machine=$dir/machine.ini
if run_ok $name "$WORK/construct.out" "$V" --machine "$machine" construct-vp 'C:\VAVADURE.DAT' \
    'D:\update.reg' 'D:\saved.bin' --prompt 'STEPS$g' --size 8 --write-mbr &&
    prepared $name "$dir" 4 IO.SYS MSDOS.SYS COMMAND.COM MOUSE.COM AUTOEXEC.BAT CONFIG.SYS VRREGUPD.REG MBR.BIN \
        NET/PKTDRV.COM VARNO/VARNO.EXE VARNO/WATTCP.CFG; then
    # The saved sector holds the new entry, not yet active, behind the old boot program.
    cmp -s "$dir/mbr-inside.bin" "$dir/d/saved.bin" || fail "$name: MBR.BIN is not the saved sector"
    cmp -s -n 446 "$dir/mbr-inside.bin" "$dir/old-sector0.bin" || fail "$name: saved sector has another boot program"
    [ "$(od -An -tx1 -j494 -N1 "$dir/mbr-inside.bin")" = " 00" ] || fail "$name: saved entry is active"
    mtype -i "$dir/vp.img" ::/AUTOEXEC.BAT | grep -qi "prompt STEPS\$g" || fail "$name: the prompt is not in AUTOEXEC.BAT"
    touch "$dir/prepared"
fi
pass "$name: read-mbr, defrag-vp, find-slot, modify and construct-vp in one process; boots in QEMU"

# --- the single steps on that disk ---
if [ -f "$dir/prepared" ]; then
    sectors "$img" 0 1 "$WORK/sector0.bin"
    status read-mbr 0 "$machine" read-mbr "$WORK/read.bin"
    cmp -s "$WORK/read.bin" "$WORK/sector0.bin" || fail "read-mbr: not the disk's sector 0"
    pass "read-mbr"

    # The virtual partition's entry is an earlier one now: cleared, and its slot chosen again.
    cp "$WORK/read.bin" "$WORK/slot.bin"
    status find-slot 0 "$machine" find-slot "$WORK/slot.bin"
    [ "$(cat "$WORK/out")" = 3 ] || fail "find-slot printed '$(cat "$WORK/out")', expected 3"
    [ "$(od -An -v -tx1 -j494 -N16 "$WORK/slot.bin" | tr -d ' 0')" = "" ] || fail "find-slot: entry 4 not cleared"
    cmp -s -n 494 "$WORK/slot.bin" "$WORK/read.bin" || fail "find-slot changed more than entry 4"
    pass "find-slot clears the earlier virtual partition"

    status boot-path 0 "$machine" boot-path
    [ "$(cat "$WORK/out")" = 'C:\' ] || fail "boot-path printed '$(cat "$WORK/out")'"
    status detect-dynamic 0 "$machine" detect-dynamic
    # A second disk with a dynamic-disk partition.
    new_disk "$dir/dynamic.img" 16M 'label: dos\nstart=2048, type=42\n'
    { cat "$machine"; printf '\n[disk 1]\nimage = dynamic.img\n'; } >"$dir/dynamic.ini"
    status detect-dynamic-42 26 "$dir/dynamic.ini" detect-dynamic
    status attribute-string 0 "$machine" attribute-string --drive C
    grep -q '^<Volume=<Disk=<.*>,PartitionOffset=[0-9]*>>$' "$WORK/out" || fail "attribute-string: '$(cat "$WORK/out")'"
    status attribute-string-none 3 "$machine" attribute-string --label NO-SUCH
    # The first disk's first volume is C:, FAT16 and in use: the library copies nothing and says 0;
    # the command says why and exits 65.
    status copy-to-boot 65 "$machine" copy-to-boot 'D:\update.reg' UPDATE.REG
    grep -q 'nothing copied: the first volume of the first disk is not FAT12' "$WORK/err" || fail "copy-to-boot: no reason given: $(cat "$WORK/err")"
    mdir -b -i "$img@@$(( 2048 * 512 ))" :: | grep -qi UPDATE && fail "copy-to-boot copied into C:"
    pass "boot-path, detect-dynamic, attribute-string, copy-to-boot"

    # A partition without a script: operation unknown, nothing left undone.
    status "$name extract-logs" 0 "$machine" extract-logs 'D:\logs.txt'
    logs_hold "$name" "$dir" "Unknown 1" AUTOEXEC.BAT CONFIG.SYS
    pass "extract-logs"

    # A sector file of the wrong size is refused; the sector saved before restores the disk.
    head -c 100 /dev/zero >"$WORK/short.bin"
    status write-mbr-short 64 "$machine" write-mbr "$WORK/short.bin"
    sectors "$img" 0 1 "$WORK/now.bin"
    cmp -s "$WORK/now.bin" "$WORK/sector0.bin" || fail "a refused write-mbr changed sector 0"
    status write-mbr 0 "$machine" write-mbr "$dir/old-sector0.bin"
    sectors "$img" 0 1 "$WORK/now.bin"
    cmp -s "$WORK/now.bin" "$dir/old-sector0.bin" || fail "write-mbr: sector 0 is not the one written"
    [ "$(entry "$img" 1)" = "$(sed -n 1p "$dir/table-before")" ] || fail "write-mbr: entry 1 is not as before"
    pass "write-mbr refuses a short file and restores sector 0"
fi

finish
