#!/usr/bin/env bash
# varnovp.exe under Wine against the Linux command: the image subcommands and the example's floppy
# give the same bytes (images, listings, file contents) with the clock fixed, and the subcommands
# that write the PC's boot disk fail cleanly on Wine's disks, writing nothing.
set -uo pipefail
: "${VARNO_BINARY_DIR:?}" "${VARNO_SOURCE_DIR:?}"
WINE=${VARNO_WINE:-wine}
export WINEDEBUG=${WINEDEBUG:--all}
exe=${VARNO_WINDOWS_VARNOVP:-$VARNO_BINARY_DIR/varnovp.exe}
linux=${VARNO_LINUX_VARNOVP:-}
[ -f "$exe" ] || { echo "FAIL - no $exe"; exit 1; }
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
    echo "skip - no Linux varnovp to compare with (VARNO_LINUX_VARNOVP)"
    exit 77
fi
command -v mcopy >/dev/null || { echo "skip - mtools missing"; exit 77; }
export TZ=UTC SOURCE_DATE_EPOCH=1700000000 MTOOLS_SKIP_CHECK=1

failures=0
passed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
bad() { echo "FAIL - $*"; failures=$((failures + 1)); }

work=$(mktemp -d "$VARNO_BINARY_DIR/command-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/win" "$work/lin" "$work/tree/SUB"
printf 'first file\r\n' >"$work/tree/A.TXT"
head -c 70000 /dev/urandom >"$work/tree/SUB/BIG.BIN"
printf 'x%.0s' $(seq 1 3000) >"$work/tree/SUB/LONG name.txt"
touch -d '2020-02-03 04:05:06 UTC' "$work/tree/A.TXT" "$work/tree/SUB/BIG.BIN" "$work/tree/SUB/LONG name.txt" \
    "$work/tree/SUB" "$work/tree"

# win ARGS...: the Windows command in $work/win (paths relative to it); stdout to $work/win.out,
# stderr to $work/win.err, the exit status in $rc. lin: the same for the Linux command in $work/lin.
win() { (cd "$work/win" && "$WINE" "$exe" "$@" </dev/null >"$work/win.out" 2>"$work/win.err"); rc=$?; }
lin() { (cd "$work/lin" && "$linux" "$@" </dev/null >"$work/lin.out" 2>"$work/lin.err"); rc=$?; }

# both NAME ARGS...: each command with the same arguments; both succeed, their standard outputs
# are the same bytes, and so are the files named in $compare.
compare=""
both() {
    local name=$1 wrc lrc f differ=""
    shift
    win "$@"
    wrc=$rc
    lin "$@"
    lrc=$rc
    if [ "$wrc" != 0 ] || [ "$lrc" != 0 ]; then
        bad "$name: exit status $wrc under Wine, $lrc on Linux: $(cat "$work/win.err" "$work/lin.err" | tr -d '\r')"
        return
    fi
    cmp -s "$work/win.out" "$work/lin.out" || differ=" standard output"
    for f in $compare; do
        cmp -s "$work/win/$f" "$work/lin/$f" || differ="$differ $f"
    done
    [ -z "$differ" ] && ok "$name: the same bytes as the Linux command" || bad "$name: differs:$differ"
}

cp -r "$work/tree" "$work/win/tree"
cp -r "$work/tree" "$work/lin/tree"
compare="f.img"
both "mkfs of a 1440K floppy" mkfs --label WINE --boot-sector example f.img
both "mkfs of an 8M FAT16 image" mkfs --size 8M --label BIG h.img
compare="f.img h.img"
both "copy of a host tree into an image" copy f.img tree ::/
both "copy into a FAT16 image" copy h.img tree/SUB ::/DEEP/ER
both "ls" ls f.img ::/
both "ls of a subdirectory" ls h.img ::/DEEP/ER
both "cat" cat f.img "::/tree/SUB/LONG name.txt"
both "cat of a binary file" cat h.img ::/DEEP/ER/SUB/BIG.BIN
both "check" check f.img
compare="out/A.TXT out/SUB/BIG.BIN"
both "copy out of the image" copy f.img ::/tree out
# Fragment a file: a gap freed before it grows.
compare="f.img"
printf 'y%.0s' $(seq 1 9000) >"$work/tree/FILL.TXT"
cp "$work/tree/FILL.TXT" "$work/win/" && cp "$work/tree/FILL.TXT" "$work/lin/"
both "copy of a filler" copy f.img FILL.TXT ::/FILL.TXT
both "copy of a second file" copy f.img tree/A.TXT ::/AFTER.TXT
both "delete of the filler" rm f.img ::/FILL.TXT
both "append making a fragmented file" copy f.img tree/SUB/BIG.BIN ::/FRAG.BIN
both "defrag" defrag f.img /FRAG.BIN
both "check after defrag" check f.img
both "shrink" shrink h.img 4M
compare="h.img"
both "check after shrink" check h.img

# The example's floppy: the template tree on the prefix's C:, and the same tree on the Linux side.
drive_c=${WINEPREFIX:-$HOME/.wine}/drive_c
pc=$VARNO_SOURCE_DIR/examples/pc
linked=()
for d in Extras ProgramData/Brelco "Program Files/Varno"; do
    [ -e "$pc/$d" ] || continue
    # The package check copies the example's tree there first; the floppy's bytes still judge it.
    if [ -e "$drive_c/$d" ]; then
        echo "note: the prefix's C: already holds $d, used as it is"
        continue
    fi
    mkdir -p "$(dirname "$drive_c/$d")" && ln -s "$pc/$d" "$drive_c/$d" && linked+=("$drive_c/$d")
done
trap 'for l in "${linked[@]}"; do [ -L "$l" ] && rm -f "$l"; done; rm -rf "$work"' EXIT
"$WINE" regedit /S "$("$WINE" winepath -w "$VARNO_SOURCE_DIR/examples/machine.reg" 2>/dev/null | tr -d '\r')" \
    >/dev/null 2>&1
cp "$VARNO_SOURCE_DIR/examples/example.cfg" "$work/win/"
win make-floppy floppy.img example.cfg
wrc=$rc
# The Linux side's PC is a copy of the example's with C: holding exactly what the prefix's C: holds,
# so that a boot sector put there by the package check is on both sides.
ex=$work/ex/examples
mkdir -p "$ex/pc" "$work/ex/out"
cp "$VARNO_SOURCE_DIR/examples/machine.ini" "$VARNO_SOURCE_DIR/examples/machine.reg" \
    "$VARNO_SOURCE_DIR/examples/example.cfg" "$ex/"
for d in Extras ProgramData/Brelco "Program Files/Varno"; do
    [ -e "$drive_c/$d" ] || continue
    mkdir -p "$(dirname "$ex/pc/$d")" && cp -rL "$drive_c/$d" "$ex/pc/$d"
done
(cd "$work/ex" &&
    "$linux" --machine examples/machine.ini make-floppy out/floppy.img examples/example.cfg >/dev/null 2>"$work/lin.err")
lrc=$?
[ -f "$work/ex/out/floppy.img" ] && mv "$work/ex/out/floppy.img" "$work/lin/floppy.img"
if [ "$wrc" != 0 ] || [ "$lrc" != 0 ]; then
    bad "make-floppy of the example: exit status $wrc under Wine, $lrc on Linux: $(tr -d '\r' <"$work/win.err")"
elif cmp -s "$work/win/floppy.img" "$work/lin/floppy.img"; then
    ok "make-floppy of the example: the same image as the Linux command"
else
    bad "make-floppy of the example: the images differ ($(cmp "$work/win/floppy.img" "$work/lin/floppy.img" | head -1))"
fi
for l in "${linked[@]}"; do [ -L "$l" ] && rm -f "$l"; done
linked=()

# No --machine on Windows: a usage error naming it.
win --machine x.ini ls f.img
grep -q -- "--machine" "$work/win.err" && [ "$rc" = 64 ] && ok "--machine is refused with 64" ||
    bad "--machine gave $rc: $(cat "$work/win.err")"

# The boot-disk subcommands on Wine's disks: a message, a nonzero status, nothing written (the
# current directory, where the copy of sector 0 would go, and the prefix's C: compared before and
# after). Without --yes and without a console they refuse before reading anything.
head -c 512 /dev/zero >"$work/win/zero.bin"
printf '[DOS]\nDOSTYPE = MSDOS\n' >"$work/win/vp.cfg"
state() { (cd "$work/win" && find . -type f -exec sha1sum {} +; cd "$drive_c" && find . -maxdepth 1 | sort) | sort; }
before=$(state)
while IFS='|' read -r expect args; do
    # shellcheck disable=SC2086
    win $args
    after=$(state)
    message=$(tr -d '\r' <"$work/win.err")
    if [ "$rc" = 0 ] || [ -z "$message" ]; then
        bad "$args: exit status $rc, message '$message'"
    elif [ "$expect" != any ] && [ "$rc" != "$expect" ]; then
        bad "$args: exit status $rc, not $expect: $message"
    elif [ "$after" != "$before" ]; then
        bad "$args: files changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -3)"
    elif ! grep -q "nothing written" <<<"$message"; then
        bad "$args: the message does not say that nothing was written: $message"
    else
        ok "$args: status $rc, nothing written ($(head -1 <<<"$message"))"
    fi
done <<'EOF'
64|write-mbr zero.bin
64|make-vp 6 vp.cfg
64|defrag-vp 6
64|construct-vp VAVADURE.DAT reg.reg mbr.bin --size 6
any|write-mbr --yes zero.bin
any|make-vp --yes 6 vp.cfg
any|make-vp --yes --no-write-mbr 6 vp.cfg
any|defrag-vp --yes 6
any|construct-vp --yes VAVADURE.DAT reg.reg mbr.bin --size 6
EOF

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
