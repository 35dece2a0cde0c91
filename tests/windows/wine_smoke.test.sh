#!/usr/bin/env bash
# The exports called under Wine as a Windows host program calls them (tests/windows/VarnoHost.cpp):
# the last-error text, the trace log switched on in the registry, the abort report, and the floppy
# image of the bundled example, judged by fsck.fat and mtools. A step whose export is not in the
# library yet is skipped with its reason.
set -uo pipefail
: "${VARNO_BINARY_DIR:?}" "${VARNO_SOURCE_DIR:?}"
WINE=${VARNO_WINE:-wine}
export WINEDEBUG=${WINEDEBUG:--all}
host_exe=$VARNO_BINARY_DIR/varnohost.exe
def=$VARNO_SOURCE_DIR/src/service/varnovp.def

failures=0
passed=0
skipped=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
bad() { echo "FAIL - $*"; failures=$((failures + 1)); }
skip() { echo "skip - $*"; skipped=$((skipped + 1)); }

exported() { sed -n '/^[[:space:]]*EXPORTS/,$p' "$def" | sed '1d;s/;.*//' | grep -w "$1" >/dev/null; }
exported_names() { sed -n '/^[[:space:]]*EXPORTS/,$p' "$def" | sed '1d;s/;.*//' | awk 'NF { print $1 }'; }

work=$(mktemp -d "$VARNO_BINARY_DIR/smoke.XXXXXX")
trace_keys=('HKLM\SOFTWARE\Brelco\Ostrel Varno' 'HKLM\SOFTWARE\Brelco\Brelco Varno')
setup_key='HKLM\SYSTEM\Setup'
cleanup() {
    for k in "${trace_keys[@]}"; do
        "$WINE" reg delete "$k" /f >/dev/null 2>&1 || true
    done
    "$WINE" reg delete "$setup_key" /v SystemPartition /f >/dev/null 2>&1 || true
    ! declare -F unlink_from_c >/dev/null || unlink_from_c
    rm -rf "$work"
}
trap cleanup EXIT

winpath() { "$WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# host ARGS...: one process of the host program, in the work directory; output without CRs.
host() { (cd "$work" && "$WINE" "$host_exe" "$@" </dev/null 2>&1) | tr -d '\r'; }

# same NAME EXPECTED ACTUAL
same() {
    if [ "$2" = "$3" ]; then
        ok "$1"
    else
        bad "$1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
    fi
}

reg_set() { "$WINE" reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1; }

[ -f "$host_exe" ] || { echo "FAIL - no $host_exe"; exit 1; }

# --- The DLL loads, and every name of the module-definition file resolves by name.
names=$(exported_names)
out=$(host exports $names)
same "DLL loads and its exports resolve by name" "$(for n in $names; do echo "$n: found"; done)" "$out"

# --- getErrorString before any failure: the text is empty.
if exported getErrorString; then
    out=$(host getErrorString null getErrorString 0 getErrorString 1 getErrorString 4)
    same "getErrorString with no failure yet" 'getErrorString = 1
buffer = null
getErrorString = 1
buffer = ""
getErrorString = 1
buffer = "\x00"
getErrorString = 1
buffer = "\x00##\x00"' "$out"
else
    skip "getErrorString: not exported yet"
fi

# --- A failure sets the last-error text; a buffer exactly as long as the text gets nothing.
if exported makeFloppyImage && exported getErrorString; then
    missing=$(winpath "$work/no such.cfg")
    image=$(winpath "$work/never.img")
    n=${#missing}
    out=$(host makeFloppyImage "$image" "$missing" getErrorString null getErrorString "$n" \
        getErrorString $((n + 1)))
    same "last-error text of a missing configuration file" "makeFloppyImage = 32
getErrorString = $((n + 1))
buffer = null
getErrorString = $((n + 1))
buffer = \"$(printf '%*s' "$n" '' | tr ' ' '#')\"
getErrorString = $((n + 1))
buffer = \"${missing//\\/\\\\}\\x00\"" "$out"
    [ ! -e "$work/never.img" ] && ok "no image written for a missing configuration" ||
        bad "an image was written for a missing configuration"
else
    skip "last-error text of a failing export: makeFloppyImage is not exported yet"
fi

# --- The trace log, switched on through the registry; only the first key that opens counts.
if exported ReturnBootDriveBuffer; then
    first=$work/trace-first.txt
    second=$work/trace-second.txt
    reg_set "${trace_keys[0]}" TraceMode REG_DWORD 1 &&
        reg_set "${trace_keys[0]}" TraceFile REG_SZ "$(winpath "$first")" &&
        reg_set "${trace_keys[1]}" TraceMode REG_DWORD 1 &&
        reg_set "${trace_keys[1]}" TraceFile REG_SZ "$(winpath "$second")" ||
        bad "wine reg add of the trace keys"
    out=$(host ReturnBootDriveBuffer 64)
    if grep -q "^in ReturnBootDriveBuffer" "$first" 2>/dev/null; then
        ok "trace log written to the first key's TraceFile"
    else
        bad "trace log: no \"in ReturnBootDriveBuffer\" line in $first"
        sed 's/^/    /' "$first" 2>/dev/null | head -20
    fi
    [ ! -e "$second" ] && ok "the second trace key is ignored when the first opens" ||
        bad "the second trace key was used"

    # A fresh prefix names no system partition: no boot path.
    same "ReturnBootDriveBuffer without a system partition" "ReturnBootDriveBuffer = 0
buffer = \"ERROR$(printf '\\x00%.0s' $(seq 59))\"" "$out"

    for k in "${trace_keys[@]}"; do "$WINE" reg delete "$k" /f >/dev/null 2>&1; done
    lines=$(wc -l <"$first" 2>/dev/null || echo 0)
    host ReturnBootDriveBuffer 64 >/dev/null
    [ "$(wc -l <"$first" 2>/dev/null || echo 0)" = "$lines" ] && ok "tracing off without the registry keys" ||
        bad "trace lines written without the registry keys"

    # Wine's C: is \Device\HarddiskVolume1: named as the system partition, it is the boot path.
    # A buffer shorter than the path is filled completely, without a terminator.
    reg_set "$setup_key" SystemPartition REG_SZ '\Device\HarddiskVolume1' || bad "wine reg add of $setup_key"
    out=$(host ReturnBootDriveBuffer 8 ReturnBootDriveBuffer 2)
    same "ReturnBootDriveBuffer with C: as the system partition" 'ReturnBootDriveBuffer = 3
buffer = "C:\\\x00\x00\x00\x00\x00"
ReturnBootDriveBuffer = 3
buffer = "C:"' "$out"
else
    skip "trace log and boot path: ReturnBootDriveBuffer is not exported yet"
fi

# --- The abort report: a failure caught at an export is written to kalvx.txt in the current
# directory; a second one in the same process is appended, a new process starts afresh. With C:
# as the system partition the boot disk is Wine's \\.\PhysicalDrive0, which cannot be read.
if exported readBootDriveMBR; then
    reg_set "$setup_key" SystemPartition REG_SZ '\Device\HarddiskVolume1' || bad "wine reg add of $setup_key"
    rm -f "$work/kalvx.txt"
    out=$(host readBootDriveMBR readBootDriveMBR)
    codes=$(sed -n 's/^readBootDriveMBR = //p' <<<"$out" | tr '\n' ' ')
    if [ "$codes" = "23 23 " ]; then
        reports=$(grep -c "^Program Call Stack" "$work/kalvx.txt" 2>/dev/null || echo 0)
        [ "$reports" = 2 ] && ok "two caught failures, two reports in kalvx.txt" ||
            bad "kalvx.txt holds $reports reports after two caught failures"
        grep -q "^Generated at " "$work/kalvx.txt" && ok "the report names the location of the throw" ||
            bad "no \"Generated at\" line in kalvx.txt"
        host readBootDriveMBR >/dev/null
        reports=$(grep -c "^Program Call Stack" "$work/kalvx.txt" 2>/dev/null || echo 0)
        [ "$reports" = 1 ] && ok "a new process starts kalvx.txt afresh" ||
            bad "kalvx.txt holds $reports reports after a new process"
    elif [ "$codes" = "28 28 " ]; then
        # The boot disk cannot be determined here: a plain result code, and no report.
        [ ! -e "$work/kalvx.txt" ] && ok "readBootDriveMBR: no boot disk under this Wine (28), no report" ||
            bad "readBootDriveMBR returned 28 but wrote kalvx.txt"
    else
        bad "readBootDriveMBR under Wine gave: $out"
    fi
    grep -q "buffer overrun" <<<"$out" && bad "readBootDriveMBR wrote past 512 bytes"
else
    skip "abort report: readBootDriveMBR is not exported yet"
fi

# --- The abort report once more, from a step called out of order: in a fresh process
# constructVirtualPartition knows no partition range yet, so the partition's block device
# cannot be built. That failure is caught and reported (12), on every Windows.
if exported constructVirtualPartition; then
    : >"$work/vp.dat"
    echo REGEDIT4 >"$work/update.reg"
    head -c 512 /dev/zero >"$work/mbr.bin"
    args=("$(winpath "$work/vp.dat")" "$(winpath "$work/update.reg")" "$(winpath "$work/mbr.bin")")
    rm -f "$work/kalvx.txt"
    out=$(host constructVirtualPartition "${args[@]}" constructVirtualPartition "${args[@]}")
    codes=$(sed -n 's/^constructVirtualPartition = //p' <<<"$out" | tr '\n' ' ')
    same "constructVirtualPartition out of order: a caught failure each time" "12 12 " "$codes"
    reports=$(grep -c "^Program Call Stack" "$work/kalvx.txt" 2>/dev/null || echo 0)
    [ "$reports" = 2 ] && ok "two caught failures, two reports in kalvx.txt" ||
        bad "kalvx.txt holds $reports reports after two caught failures"
    grep -q "^Generated at " "$work/kalvx.txt" && ok "the report names the location of the throw" ||
        bad "no \"Generated at\" line in kalvx.txt"
    grep -q "^ABORTING! See kalvx.txt for details." <<<"$out" && ok "the abort is announced on the console" ||
        bad "no ABORTING! line on the console"
    host constructVirtualPartition "${args[@]}" >/dev/null
    reports=$(grep -c "^Program Call Stack" "$work/kalvx.txt" 2>/dev/null || echo 0)
    [ "$reports" = 1 ] && ok "a new process starts kalvx.txt afresh" ||
        bad "kalvx.txt holds $reports reports after a new process"
    [ -s "$work/vp.dat" ] && bad "the partition file was written by a failed construction" ||
        ok "nothing written into the partition file"
else
    skip "abort report: constructVirtualPartition is not exported yet"
fi

# --- The floppy image of the bundled example, judged by the peers on Linux. The example's PC
# (examples/machine.ini) is rebuilt in the prefix: its drive C: tree linked into Wine's C:, its
# registry imported, its time zone UTC.
config=$VARNO_SOURCE_DIR/examples/example.cfg
pc=$VARNO_SOURCE_DIR/examples/pc
drive_c=${WINEPREFIX:-$HOME/.wine}/drive_c
linked=()
link_into_c() {  # link_into_c RELATIVE: examples/pc/RELATIVE appears as C:\RELATIVE
    [ -e "$pc/$1" ] || return 0
    [ ! -e "$drive_c/$1" ] || return 1
    mkdir -p "$(dirname "$drive_c/$1")" && ln -s "$pc/$1" "$drive_c/$1" && linked+=("$drive_c/$1")
}
unlink_from_c() {
    for l in "${linked[@]}"; do [ -L "$l" ] && rm -f "$l"; done
    linked=()
}
if ! exported makeFloppyImage; then
    skip "floppy image of the example: makeFloppyImage is not exported yet"
elif [ ! -f "$config" ] || [ ! -d "$pc" ]; then
    skip "floppy image of the example: no $config and $pc yet"
elif ! link_into_c Extras || ! link_into_c ProgramData/Brelco || ! link_into_c "Program Files/Varno"; then
    unlink_from_c
    bad "the prefix's C: already holds the example's directories"
else
    [ -f "$VARNO_SOURCE_DIR/examples/machine.reg" ] &&
        { "$WINE" regedit /S "$(winpath "$VARNO_SOURCE_DIR/examples/machine.reg")" >/dev/null 2>&1 ||
            bad "regedit of examples/machine.reg"; }
    image=$work/example.img
    out=$(export TZ=UTC; host makeFloppyImage "$(winpath "$image")" "$(winpath "$config")" getErrorString 512)
    unlink_from_c
    if ! grep -qx "makeFloppyImage = 0" <<<"$out"; then
        bad "makeFloppyImage of the example gave: $out"
    else
        ok "makeFloppyImage of the example"
        size=$(stat -c %s "$image")
        [ "$size" = 1474560 ] && ok "image of 1,474,560 bytes" || bad "image of $size bytes"
        fsck=$(fsck.fat -n "$image" 2>&1)
        if [ $? -eq 0 ] && ! grep -qiE "mismatch|invalid|bad|free cluster|differ|lost|unused" <<<"$fsck"; then
            ok "fsck.fat -n finds nothing"
        else
            bad "fsck.fat -n:"
            sed 's/^/    /' <<<"$fsck"
        fi
        export MTOOLS_SKIP_CHECK=1
        label=$(mlabel -i "$image" -s :: 2>&1)
        grep -q "CDBOOT" <<<"$label" && ok "volume label CDBOOT" || bad "volume label: $label"
        listing=$(mdir -i "$image" -/ -b :: 2>&1)
        for f in CONFIG.SYS AUTOEXEC.BAT; do
            grep -qi "^::/$f\$" <<<"$listing" && ok "$f in the image" || bad "$f missing from the image"
        done
        # Against the Linux build's image of the same configuration: the same files, the same bytes.
        linux=${VARNO_LINUX_VARNOVP:-}
        if [ -n "$linux" ] && [ -x "$linux" ]; then
            # On the example's emulated PC the repository is drive D: and the current directory,
            # so the image goes to its out/ directory first.
            mine="out/windows-smoke-$$.img"
            (cd "$VARNO_SOURCE_DIR" && mkdir -p out &&
                "$linux" --machine examples/machine.ini make-floppy "$mine" examples/example.cfg >/dev/null 2>&1)
            [ -f "$VARNO_SOURCE_DIR/$mine" ] && mv "$VARNO_SOURCE_DIR/$mine" "$work/linux.img"
            if [ ! -f "$work/linux.img" ]; then
                bad "the Linux build made no image of the example"
            else
                same "the same file list as the Linux build" "$(mdir -i "$work/linux.img" -/ -b :: 2>&1)" "$listing"
                differ=""
                while read -r f; do
                    case "$f" in */) continue ;; esac
                    cmp -s <(mtype -i "$image" "$f" 2>&1) <(mtype -i "$work/linux.img" "$f" 2>&1) || differ="$differ $f"
                done <<<"$listing"
                [ -z "$differ" ] && ok "every file as the Linux build wrote it" || bad "files differ:$differ"
            fi
        else
            skip "comparison with the Linux build: VARNO_LINUX_VARNOVP not set"
        fi
    fi
fi

echo "$passed passed, $failures failed, $skipped skipped"
[ "$failures" -eq 0 ]
