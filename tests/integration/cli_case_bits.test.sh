#!/usr/bin/env bash
# Short entries that mtools writes with the lower-case bits (byte 12: 08h base, 10h extension)
# read as Windows reads them: listed, copied out and matched by the lower-case name, found by
# any case; a rename by us writes the new name without the old bits.
set -euo pipefail
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
source "$(dirname "$0")/lib.sh"
need mcopy mmd mdir mkfs.fat fsck.fat od
VARNOVP=$V
cd "$WORK"

mkdir host
echo one >host/readme.txt
echo two >host/notes.TXT
echo three >host/DATA.bin
echo four >host/Mixed.TXT
mkfs.fat -C f.img 1440 >/dev/null
mcopy -i f.img host/readme.txt host/notes.TXT host/DATA.bin host/Mixed.TXT ::/
mmd -i f.img ::/tools
mcopy -i f.img host/readme.txt ::/tools/

# The fixture: mtools wrote the bits and no long name for the three that fit 8.3.
bits() { # NAME11: byte 12 of the root entry with that 11-byte name
    local root=$((512 * (1 + 2 * $(od -An -tu2 -j22 -N2 f.img))))
    local i
    for i in $(seq 0 15); do
        if [ "$(dd if=f.img bs=1 skip=$((root + 32 * i)) count=11 status=none | tr -d '\0')" = "$1" ]; then
            od -An -tx1 -j$((root + 32 * i + 12)) -N1 f.img | tr -d ' '
            return
        fi
    done
}
[ "$(bits 'README  TXT') $(bits 'NOTES   TXT') $(bits 'DATA    BIN') $(bits 'TOOLS      ')" = "18 08 10 08" ] ||
    fail "mtools wrote case bits $(bits 'README  TXT') $(bits 'NOTES   TXT') $(bits 'DATA    BIN') $(bits 'TOOLS      ')"

# Listed with the names Windows shows.
printf '%s\n' /readme.txt /notes.TXT /DATA.bin /Mixed.TXT /tools /tools/readme.txt >want
"$VARNOVP" ls --bare -r f.img >bare
diff want bare >/dev/null || { fail "ls --bare -r"; diff want bare >&2 || true; }
"$VARNOVP" ls f.img >ls.out
grep -q ' README.TXT  *readme.txt$' ls.out || { fail "ls: no 'README.TXT readme.txt'"; cat ls.out >&2; }
"$VARNOVP" ls --json f.img | grep -qF '"name": "notes.TXT", "short_name": "NOTES.TXT"' || fail "ls --json: notes.TXT"

# Found by any case; copied out under the shown name, also through wildcards.
for name in readme.txt README.TXT ReadMe.Txt; do
    [ "$("$VARNOVP" cat f.img "::/$name")" = one ] || fail "cat ::/$name"
done
mkdir out wild tree
"$VARNOVP" copy f.img ::/readme.txt ::/DATA.bin out
"$VARNOVP" copy f.img '::/*.TXT' wild
"$VARNOVP" copy f.img ::/tools tree
[ "$(cd out && ls | tr '\n' ' ')" = "DATA.bin readme.txt " ] || fail "copy out made $(ls out)"
[ "$(cd wild && ls | sort | tr '\n' ' ')" = "Mixed.TXT notes.TXT readme.txt " ] || fail "copy '*.TXT' made $(ls wild)"
[ -f tree/tools/readme.txt ] || [ -f tree/readme.txt ] || fail "copy of the directory made $(find tree)"
cmp -s out/readme.txt host/readme.txt || fail "readme.txt differs"

# A rename by us drops the bits: the new name reads as written, for mtools too.
"$VARNOVP" mv f.img ::/notes.TXT ::/NEW.TXT
[ "$(bits 'NEW     TXT')" = 00 ] || fail "the renamed entry kept case bits $(bits 'NEW     TXT')"
mdir -i f.img ::/ | grep -q '^NEW      TXT ' || { fail "mdir after the rename"; mdir -i f.img ::/ >&2; }
"$VARNOVP" ls --bare f.img | grep -qx /NEW.TXT || fail "ls after the rename"
fsck.fat -n f.img >fsck.out 2>&1 || { fail "fsck.fat"; cat fsck.out >&2; }

finish
echo "all checks passed"
