#!/usr/bin/env bash
# The bundled example, built as the README says (varnovp make-floppy on examples/machine.ini),
# judged by fsck.fat, mtools and QEMU; and built twice with a fixed clock, byte for byte.
source "$VARNO_SOURCE_DIR/boot/boot-test-lib.sh"

need mdir mtype mlabel

# A copy of the example beside an out/ directory, as in a fresh clone after scripts/example.sh:
# the machine's drive D: and current directory are the copy's parent.
cp -r "$VARNO_SOURCE_DIR/examples" "$WORK/examples"
mkdir -p "$WORK/out"
MSDOS=$WORK/examples/pc/ProgramData/Brelco/Varno/template/common/msdos
# make_floppy IMAGE [BOOTSECT]: the example's main command, with the given boot code.
make_floppy() {
    cp "${2:-$BOOT_BIN/bootsect-fat.dat}" "$MSDOS/bootsect.dat"
    "$V" --machine "$WORK/examples/machine.ini" make-floppy "out/$1" examples/example.cfg
}

# --- the image and its files ---
if ! make_floppy example.img >"$WORK/make.out" 2>&1; then
    fail "make-floppy of the example failed"
    cat "$WORK/make.out" >&2
    finish
fi
IMG=$WORK/out/example.img
[ "$(stat -c %s "$IMG")" = 1474560 ] || fail "image is $(stat -c %s "$IMG") bytes, not 1474560"
fsck_clean "$IMG" "the example floppy"
fsck.fat -n "$IMG" >"$WORK/fsck.out" 2>&1 || true
grep -qE "^$IMG: [0-9]+ files, [0-9]+/2847 clusters$" "$WORK/fsck.out" || { fail "fsck.fat output"; cat "$WORK/fsck.out" >&2; }
mlabel -s -i "$IMG" :: >"$WORK/label.out" 2>&1
grep -q "Volume label is CDBOOT *$" "$WORK/label.out" || { fail "volume label"; cat "$WORK/label.out" >&2; }
pass "image size, fsck.fat, volume label"

mdir -/ -b -i "$IMG" :: | sort >"$WORK/list.out"
sort >"$WORK/list.expected" <<'LIST'
::/IO.SYS
::/MSDOS.SYS
::/COMMAND.COM
::/NET/
::/INICD.SYS
::/OAKCDROM.SYS
::/MSCDEX.EXE
::/aspi8dos.sys
::/VARNO/
::/TOOLS/
::/LPT/
::/USB/
::/FWR/
::/EXTRA/
::/AUTOEXEC.BAT
::/CONFIG.SYS
::/NET/PKTDRV.COM
::/VARNO/VARNO.EXE
::/VARNO/wattcp.cfg
::/VARNO/VSCRIPT.TXT
::/VARNO/EXAMPLE.TXT
::/TOOLS/TOOLS.TXT
::/LPT/PARALINK.COM
::/USB/uhci.exe
::/USB/ohci.exe
::/USB/ASPIOHCI.SYS
::/USB/ASPIUHCI.SYS
::/USB/ASPIEHCI.SYS
::/FWR/ASPI1394.SYS
::/EXTRA/README.TXT
LIST
diff "$WORK/list.expected" "$WORK/list.out" >&2 || fail "mdir lists other files"
pass "the expected files and directories"

# expect_text NAME: the file's bytes are the here-document's lines, each ended by CR LF.
expect_text() {
    sed 's/$/\r/' >"$WORK/expected.txt"
    mtype -i "$IMG" "::/$1" >"$WORK/actual.txt"
    cmp -s "$WORK/expected.txt" "$WORK/actual.txt" || { fail "$1 differs"; diff "$WORK/expected.txt" "$WORK/actual.txt" | cat -A >&2; }
}
expect_text CONFIG.SYS <<'TEXT'
LASTDRIVE=Z
DEVICE = aspi8dos.sys
DEVICE = \FWR\ASPI1394.SYS /int /all
DEVICE = \USB\ASPIOHCI.SYS /int /all
DEVICE = \USB\ASPIEHCI.SYS /int /all
DEVICE = \USB\ASPIUHCI.SYS /int /all
DEVICE = \INICD.SYS /D:cd2
DEVICE = \OAKCDROM.SYS /D:cd1
DEVICE = \USB\uhci.exe
DEVICE = \USB\ohci.exe
TEXT
expect_text AUTOEXEC.BAT <<'TEXT'
@echo off
SET PATH=C:\VARNO;C:\
SET PROMPT=EXAMPLE$_$p$g
SET TZ=VRN+00:00
\LPT\PARALINK.COM /i /8BIT /LPT1
ECHO Lines of an AUTOEXEC.BAT in a FROM_DIRECTORY tree join the generated one.
\net\PKTDRV.COM 0x60
ECHO This floppy was built from the varnovp example.
LH \MSCDEX.EXE /D:cd1 /D:cd2
CD \VARNO
VARNO.EXE
TEXT
pass "CONFIG.SYS and AUTOEXEC.BAT"

# --- it boots: the shipped boot code shows the example message and halts ---
boot example-shipped "$MESSAGE" -drive "file=$IMG,format=raw,if=floppy" -boot a
check_serial example-shipped "$MESSAGE"
check_serial example-shipped "Real DOS system files belong in the template directory."
check_screen example-shipped "$MESSAGE"
pass "the example floppy boots in QEMU"

# --- reproducible with a fixed clock, whatever the clock says otherwise ---
SOURCE_DATE_EPOCH=1700000000 make_floppy first.img >/dev/null 2>&1 || fail "first fixed-clock build"
sleep 1
SOURCE_DATE_EPOCH=1700000000 make_floppy second.img >/dev/null 2>&1 || fail "second fixed-clock build"
cmp "$WORK/out/first.img" "$WORK/out/second.img" >&2 || fail "two builds with SOURCE_DATE_EPOCH differ"
pass "byte-identical builds with SOURCE_DATE_EPOCH"

# --- an existing image is replaced, not appended to or reused ---
head -c 3000000 /dev/urandom >"$WORK/out/example.img"
make_floppy example.img >/dev/null 2>&1 || fail "rebuilding over a larger file"
[ "$(stat -c %s "$IMG")" = 1474560 ] || fail "a replaced image is $(stat -c %s "$IMG") bytes"
fsck_clean "$IMG" "the replaced image"
pass "an existing image is replaced"

# --- a failure: the exit status is the code, and the command says what it means ---
status=0
"$V" --machine "$WORK/examples/machine.ini" make-floppy out/none.img examples/missing.cfg 2>"$WORK/err.out" || status=$?
[ "$status" = 32 ] || fail "missing configuration: exit status $status, expected 32"
grep -qxF "varnovp: failed with code 32 (the configuration file cannot be loaded): examples/missing.cfg" "$WORK/err.out" ||
    { fail "missing configuration: message"; cat "$WORK/err.out" >&2; }
[ ! -e "$WORK/out/none.img" ] || fail "missing configuration: an image was made"
pass "a failure's exit status and message"

finish
