#!/usr/bin/env bash
# Builds an emulated PC whose drive C: is a FAT partition of a disk image, ready for
# `varnovp --machine DIR/machine.ini make-vp SIZE D:\virtual-partition.cfg` (or construct-vp
# with --size, from the template beside the host program) and for booting DIR/disk.img in QEMU
# afterwards.
#
#   scripts/make-demo-disk.sh DIR [--fat 16|32] [--start SECTOR] [--windows XP|98]
#                                 [--boot-sector FILE] [--size MB] [--geometry HEADS/SECTORS]
#
# DIR receives disk.img (one active partition from SECTOR, 2048 by default, to the end of the
# disk, formatted by mkfs.fat), machine.ini and machine.reg (drive C: on that partition, drive D:
# the host directory DIR/d with the template tree and the configuration), and the boot sector
# the configuration's DOS uses (the build's example, which shows a message, by default).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '7,8p' "$0" | sed 's/^# *//' >&2; exit 2; }

DIR=
FAT=16
START=2048
WINDOWS=XP
BOOT_SECTOR=$ROOT/build/release/boot/bootsect-fat.dat
SIZE=64
# The BIOS geometry QEMU gives a disk of 64 MB: 16 heads, 63 sectors a track (255 heads from
# about 4 GB on). The emulated disk must have the same, so that the partition entry's cylinder,
# head and sector fields are the ones the BIOS reads.
GEOMETRY=16/63
while [ $# -gt 0 ]; do
    case $1 in
        --fat) FAT=${2:?}; shift 2 ;;
        --start) START=${2:?}; shift 2 ;;
        --windows) WINDOWS=${2:?}; shift 2 ;;
        --boot-sector) BOOT_SECTOR=${2:?}; shift 2 ;;
        --size) SIZE=${2:?}; shift 2 ;;
        --geometry) GEOMETRY=${2:?}; shift 2 ;;
        -*) usage ;;
        *) [ -z "$DIR" ] || usage; DIR=$1; shift ;;
    esac
done
[ -n "$DIR" ] || usage
case $FAT in 16) TYPE=6 ;; 32) TYPE=c ;; *) echo "make-demo-disk: --fat is 16 or 32" >&2; exit 2 ;; esac
case $WINDOWS in XP|98) ;; *) echo "make-demo-disk: --windows is XP or 98" >&2; exit 2 ;; esac
[[ $START =~ ^[0-9]+$ && $SIZE =~ ^[0-9]+$ && $GEOMETRY =~ ^[0-9]+/[0-9]+$ ]] || usage
[ -f "$BOOT_SECTOR" ] || { echo "make-demo-disk: no boot sector $BOOT_SECTOR (build the varno_boot target)" >&2; exit 1; }
for tool in sfdisk mkfs.fat; do
    command -v $tool >/dev/null || { echo "make-demo-disk: $tool is not installed" >&2; exit 1; }
done

HEADS=${GEOMETRY%/*}
SECTORS=${GEOMETRY#*/}
TOTAL=$(( SIZE * 2048 ))
COUNT=$(( TOTAL - START ))

mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
IMG=$DIR/disk.img
rm -f "$IMG"
truncate -s "${SIZE}M" "$IMG"
printf 'label: dos\nlabel-id: 0x56504456\nstart=%s, size=%s, type=%s, bootable\n' "$START" "$COUNT" "$TYPE" |
    sfdisk -q --no-reread --no-tell-kernel "$IMG" >/dev/null
SPC=()
[ "$FAT" = 32 ] && SPC=(-s 1)
mkfs.fat -F "$FAT" "${SPC[@]}" -g "$HEADS/$SECTORS" -h "$START" --offset "$START" -n SYSTEM \
    "$IMG" $(( COUNT / 2 )) >/dev/null

# Drive D:: the template tree and the install directory of the bundled example (which hold the
# placeholders a hard-disk DOS needs beyond a floppy's), and the configuration.
D=$DIR/d
rm -rf "$D"
mkdir -p "$D/temp"
cp -r "$ROOT/examples/pc/ProgramData" "$ROOT/examples/pc/Program Files" "$D/"
cp "$ROOT/examples/virtual-partition.cfg" "$D/"
COMMON=$D/ProgramData/Brelco/Varno/template/common
INSTALL="$D/Program Files/Varno"
placeholder() {
    printf 'PLACEHOLDER for %s: this file is not part of varnovp.\r\n' "$(basename "$1")" >"$1"
}
cp "$BOOT_SECTOR" "$COMMON/msdos/bootsect.dat"
# The older template beside the host program (construct-vp): tools, incoming\dos\ and the
# example's packet driver as incoming\template\.
for f in VRCTDOS.EXE VRREBOOT.BAT PUBKEY.CRT MOUSE.COM NETBIND.COM PROTMAN.EXE PROTMAN.DOS DIS_PKT.DOS; do
    placeholder "$INSTALL/$f"
done
mkdir -p "$INSTALL/incoming/dos" "$INSTALL/incoming/template"
cp "$COMMON/msdos/IO.SYS" "$COMMON/msdos/MSDOS.SYS" "$COMMON/msdos/COMMAND.COM" "$COMMON/msdos/bootsect.dat" \
    "$INSTALL/incoming/dos/"
cp "$D/ProgramData/Brelco/Varno/template/packet/"* "$INSTALL/incoming/template/"
printf 'REGEDIT4\r\n' >"$D/update.reg"

cat >"$DIR/machine.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\Brelco\InstalledApps]
"Ostrel Varno"="D:\\Program Files\\Varno"

; As Windows setup leaves it: the boot volume, C: (the first drive of the emulated PC).
[HKEY_LOCAL_MACHINE\SYSTEM\Setup]
"SystemPartition"="\\Device\\HarddiskVolume1"
REG

cat >"$DIR/machine.ini" <<INI
; A PC whose boot volume C: is partition 1 of disk.img; D: holds the template tree.
[machine]
windows = $WINDOWS
registry = machine.reg
common_appdata = D:\\ProgramData
module = D:\\Program Files\\Varno\\host.exe
current_directory = D:\\
temp = D:\\temp
timezone_bias = 0
timezone_name = UTC

[disk 0]
image = disk.img
heads = $HEADS
sectors = $SECTORS

[drive C]
disk = 0
partition = 1

[drive D]
path = d
label = TEMPLATES
INI
echo "$DIR/disk.img: FAT$FAT partition from sector $START, $COUNT sectors; machine file $DIR/machine.ini"
