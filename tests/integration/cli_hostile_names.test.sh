#!/usr/bin/env bash
# Names that another tool wrote into an image and that would leave the destination, or reach a
# device, when copied out: each such entry is refused, the others are copied, the command fails
# at the end, and nothing is written outside the destination. A symbolic link at the destination
# is not followed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
need mformat mcopy python3
cd "$WORK"

# hostile IMAGE FAT SHORT=LONG...: a fresh image whose root holds one file per pair, its content
# the long name; SHORT is the 8.3 name ("NAME    EXT" once padded) and LONG the long name written
# into the long-name slots as they are, or "-" for none (the short name itself is then hostile).
hostile() {
    local image=$1 fat=$2
    shift 2
    case $fat in 12) mformat -C -i "$image" -f 1440 :: ;; 16) mformat -C -i "$image" -T 65536 -h 16 -s 63 :: ;;
        32) mformat -C -i "$image" -F -T 532480 -h 16 -s 63 -c 8 :: ;; esac
    local pair i=0
    for pair in "$@"; do
        printf '%s' "${pair#*=}" >"content$i"
        mcopy -i "$image" "content$i" "::/F$i.DAT"
        i=$((i + 1))
    done
    python3 - "$image" "$@" <<'PY'
import struct, sys
image, pairs = sys.argv[1], sys.argv[2:]
data = bytearray(open(image, 'rb').read())
bps, spc, reserved, fats, root_entries, total16, media, spf16 = struct.unpack_from('<HBHBHHBH', data, 11)
spf = spf16 or struct.unpack_from('<I', data, 36)[0]
if root_entries:
    root = (reserved + fats * spf) * bps
else:
    # FAT32: the root's first cluster, enough for this handful of entries.
    first_data = reserved + fats * spf
    root = (first_data + (struct.unpack_from('<I', data, 44)[0] - 2) * spc) * bps
# What mcopy wrote, keyed by short name; then the root is rewritten from slot 0 on.
shorts = {}
for slot in range(64):
    e = data[root + 32 * slot: root + 32 * slot + 32]
    if e[0] in (0, 0xE5) or e[11] == 0x0F or e[11] & 0x08:
        continue
    shorts[bytes(e[:11])] = bytes(e)
label = [bytes(data[root + 32 * s: root + 32 * s + 32]) for s in range(64)
         if data[root + 32 * s] not in (0, 0xE5) and data[root + 32 * s + 11] == 0x08]
data[root: root + 64 * 32] = bytes(64 * 32)
slots = list(label)
def checksum(name):
    s = 0
    for b in name:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    return s
for i, pair in enumerate(pairs):
    short, long = pair.split('=', 1)
    entry = bytearray(shorts[b'F%-7dDAT' % i])
    name = short.split('.')
    entry[:11] = (name[0].ljust(8) + (name[1] if len(name) > 1 else '').ljust(3)).encode('latin-1')
    if long != '-':
        units = list(long.encode('utf-16-le'))
        units = [units[k] | units[k + 1] << 8 for k in range(0, len(units), 2)]
        count = (len(units) + 12) // 13
        units += [0] if len(units) % 13 else []
        units += [0xFFFF] * (count * 13 - len(units))
        for n in range(count, 0, -1):
            part = units[(n - 1) * 13: n * 13]
            s = bytearray(32)
            s[0] = n | (0x40 if n == count else 0)
            s[11], s[13] = 0x0F, checksum(entry[:11])
            for k, u in enumerate(part):
                off = (1 + 2 * k) if k < 5 else (14 + 2 * (k - 5)) if k < 11 else (28 + 2 * (k - 11))
                struct.pack_into('<H', s, off, u)
            slots.append(bytes(s))
    slots.append(bytes(entry))
for k, s in enumerate(slots):
    data[root + 32 * k: root + 32 * k + 32] = s
open(image, 'wb').write(data)
PY
}

# What changed since the stamp outside the destination out/deep/er (the images, their content
# files and the captured output aside) is an escape.
outside() {
    find . -path ./out/deep/er -prune -o -newer stamp -print | grep -v -e '^\.$' -e '^\./out$' -e '^\./out/deep$' | sort || true
}

cases=(
    'A.TXT=..\..\..\tmp\x'
    'B.TXT=../../x'
    'C.TXT=x\..\..\..\y'
    'D.TXT=..'
    'E.TXT=...'
    'F.TXT=con.txt'
    'G.TXT=COM1'
    'H.TXT=C:x'
    $'I.TXT=esc\e[2Jname'
    $'J.TXT=new\nline'
    'K.TXT=Plain long name.txt'
    'NUL=-'
    'OK.TXT=-'
)
escapes=0 copied=0 refused=0 trials=0
for fat in 12 16 32; do
    rm -rf out stamp && mkdir -p out/deep/er
    hostile h$fat.img $fat "${cases[@]}"
    : >stamp
    sources=()
    for pair in "${cases[@]}"; do sources+=("::/${pair%%=*}"); done
    set +e
    ( cd out/deep/er && "$V" copy ../../../h$fat.img "${sources[@]}" . ) >stdout 2>stderr
    status=$?
    set -e
    [ $status = 15 ] || fail "FAT$fat: copy-out with refused names exited $status, not 15"
    n=$(grep -c 'not copied: the name' stderr || true)
    [ "$n" = 11 ] || { fail "FAT$fat: $n names refused, not 11"; cat stderr >&2; }
    refused=$((refused + n))
    grep -q $'\e' stderr && fail "FAT$fat: an escape byte reached the terminal in the refusal"
    grep -q '"esc\\033\[2Jname"' stderr || fail "FAT$fat: the refused name is not shown escaped"
    got=$(cd out/deep/er && ls -A | sort | tr '\n' ' ')
    [ "$got" = "OK.TXT Plain long name.txt " ] || fail "FAT$fat: copied [$got]"
    copied=$((copied + $(cd out/deep/er && ls -A | wc -l)))
    [ "$(cat "out/deep/er/Plain long name.txt")" = "Plain long name.txt" ] || fail "FAT$fat: the plain file's bytes"
    esc=$(outside | grep -v -e "^\./h$fat.img$" -e '^\./content' -e '^\./std' || true)
    [ -z "$esc" ] || { fail "FAT$fat: written outside the destination: $esc"; escapes=$((escapes + $(wc -l <<<"$esc"))); }
    # The whole root as a tree, into the destination and into a directory it makes: the same.
    for into in . new; do
        rm -rf out && mkdir -p out/deep/er && : >stamp
        set +e
        ( cd out/deep/er && "$V" copy ../../../h$fat.img ::/ $into ) >/dev/null 2>stderr
        status=$?
        set -e
        [ $status = 15 ] || fail "FAT$fat: the root copied to '$into' exited $status, not 15"
        [ "$(grep -c 'not copied: the name' stderr || true)" = 11 ] || fail "FAT$fat: the root copied to '$into': $(cat stderr)"
        [ -f "out/deep/er/$into/Plain long name.txt" ] || fail "FAT$fat: the root copied to '$into' lacks the plain file"
        esc=$(outside | grep -v -e "^\./h$fat.img$" -e '^\./content' -e '^\./std' || true)
        [ -z "$esc" ] || { fail "FAT$fat: the root copied to '$into' wrote outside: $esc"; escapes=$((escapes + 1)); }
        trials=$((trials + 1))
    done
    # One at a time too, so that an entry that stops the command cannot hide the next one's escape.
    for pair in "${cases[@]}"; do
        rm -rf out && mkdir -p out/deep/er && : >stamp
        ( cd out/deep/er && "$V" copy ../../../h$fat.img "::/${pair%%=*}" . ) >/dev/null 2>&1 || true
        esc=$(outside | grep -v -e "^\./h$fat.img$" -e '^\./content' -e '^\./std' || true)
        [ -z "$esc" ] || { fail "FAT$fat: ${pair%%=*} written outside the destination: $esc"; escapes=$((escapes + 1)); }
        trials=$((trials + 1))
    done
done

# A link at the destination, to a file outside it or dangling, is left as it is and the copy
# of that name fails; the file the link points at keeps its bytes.
rm -rf out && mkdir out
echo victim >victim
ln -s ../victim out/OK.TXT
ln -s ../nowhere out/DANGLE.TXT
hostile l.img 12 'OK.TXT=-' 'DANGLE.TXT=-'
for name in OK.TXT DANGLE.TXT; do
    if "$V" copy l.img "::/$name" out/ 2>stderr; then fail "copy onto a link $name exited 0"; fi
    [ -L "out/$name" ] || fail "the link $name was not left in place"
done
grep -q 'symbolic link, not followed' stderr || grep -q 'cannot be created' stderr || fail "no reason for the refused link: $(cat stderr)"
[ "$(cat victim)" = victim ] || fail "the file behind the link was written"
[ ! -e nowhere ] || fail "the dangling link's target was created"
if "$V" copy l.img ::/OK.TXT out/OK.TXT 2>stderr; then fail "copy onto a link named as the destination exited 0"; fi
[ "$(cat victim)" = victim ] || fail "the file behind the named link was written"

# An image name that is only the short alias of another host file (REPORT~1.TXT of "Report of
# May.txt") is refused and that file keeps its bytes; the file's own name in another case still
# replaces it, as a copy onto an existing file does.
rm -rf out alias && mkdir out alias
printf 'in the image' >alias/REPORT~1.TXT
printf 'replaced' >"alias/REPORT OF MAY.TXT"
"$V" mkfs --fat 12 --size 1440K a.img >/dev/null
"$V" copy a.img alias/REPORT~1.TXT "alias/REPORT OF MAY.TXT" ::/ >/dev/null
printf 'kept' >"out/Report of May.txt"
if "$V" copy a.img ::/REPORT~1.TXT out/ 2>stderr; then fail "a copy onto another file's short alias exited 0"; fi
grep -q 'is the short name of "Report of May.txt"' stderr || fail "no reason for the refused alias: $(cat stderr)"
[ "$(cat "out/Report of May.txt")" = kept ] || fail "the file behind the short alias was written"
[ "$(ls out)" = "Report of May.txt" ] || fail "the refused copy left a file: $(ls out)"
"$V" copy a.img "::/REPORT OF MAY.TXT" out/ || fail "a copy onto the same name in another case failed"
[ "$(cat "out/Report of May.txt")" = replaced ] || fail "the same name in another case did not replace the file"

echo "hostile names: $refused refused, $copied copied; $trials single copies, $escapes escapes"
finish "all hostile-name cases passed"
