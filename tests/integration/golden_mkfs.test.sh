#!/usr/bin/env bash
# varnovp mkfs with the clock fixed by SOURCE_DATE_EPOCH (which also fixes the volume id, made
# from the time) gives byte-for-byte the images held in golden/ as xxd -a dumps; each is then
# judged by fsck.fat -n and minfo. VARNO_UPDATE_GOLDEN=1 rewrites the dumps (review the diff).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=1700000000
GOLDEN=$VARNO_SOURCE_DIR/tests/integration/golden
need xxd fsck.fat minfo

# 2023-11-14 22:13:20 UTC: the id packs (month0 + second, day0 + 1, hour, year - 1900 + minute)
# plus 0x0100076C, the same on every volume made at that second.
SERIAL=1F0E1DF4
# name | mkfs options | FAT width | clusters in use / clusters fsck.fat must count
cases=(
    "fat12-1440k|--floppy 1440K --label GOLDEN12|12|0/2847"
    "fat16-16m|--fat 16 --size 16M --label GOLDEN16|16|0/8167"
    "fat32-260m|--fat 32 --size 260M --label GOLDEN32|32|1/66426"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name opts bits clusters <<<"$c"
    img=$WORK/$name.img
    # shellcheck disable=SC2086
    "$V" mkfs $opts "$img" >/dev/null || { fail "$name: mkfs failed"; continue; }
    xxd -a "$img" >"$WORK/$name.hex"
    if [ "${VARNO_UPDATE_GOLDEN:-0}" = 1 ]; then cp "$WORK/$name.hex" "$GOLDEN/$name.hex"; fi
    if ! cmp -s "$GOLDEN/$name.hex" "$WORK/$name.hex"; then
        fail "$name: the image differs from golden/$name.hex"
        diff "$GOLDEN/$name.hex" "$WORK/$name.hex" | head -20 >&2 || true
    fi
    # The held dump turns back into the image it stands for.
    xxd -r "$GOLDEN/$name.hex" "$WORK/$name.back"
    truncate -s "$(stat -c %s "$img")" "$WORK/$name.back"
    cmp -s "$img" "$WORK/$name.back" || fail "$name: xxd -r of golden/$name.hex is not the image"

    fsck_clean "$img" "$name"
    # The one "file" is the label's entry in the root.
    out=$(fsck.fat -n "$img" 2>&1 || true)
    if [ "$(sed -n 2p <<<"$out")" != "$img: 1 files, $clusters clusters" ]; then
        fail "$name: fsck.fat, expected 1 files, $clusters clusters"; sed 's/^/    /' <<<"$out" >&2
    fi
    info=$(minfo -i "$img" :: 2>&1) || { fail "$name: minfo status"; sed 's/^/    /' <<<"$info" >&2; continue; }
    for want in "disk type=\"FAT$bits   \"" "disk label=\"GOLDEN$bits   \"" "serial number: $SERIAL" \
                "sector size: 512 bytes" "fats: 2"; do
        grep -qxF "$want" <<<"$info" || fail "$name: minfo does not say: $want"
    done
done
finish "golden mkfs images: ${#cases[@]} identical and judged clean"
