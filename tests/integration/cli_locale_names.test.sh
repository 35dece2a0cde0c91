#!/usr/bin/env bash
# Names beyond ASCII through the command in a UTF-8 locale, on machines whose OEM code page is
# 437 and 850, against mtools set to the same code page: what varnovp writes mtools reads (long
# names, short names in the OEM page, bytes), what mtools writes varnovp lists, addresses, prints
# and copies out; labels and names the OEM page or the locale cannot hold are refused by name.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
need mformat mcopy mdir mlabel
cd "$WORK"

for cp in 437 850; do
    rm -rf Tree out back ./*.img && mkdir -p Tree
    # Characters of both pages, and of only one: Σ and π are 437's (and not in ANSI 1252), Ø and ı
    # are 850's; a directory with ß; a short name that is itself non-ASCII.
    # Names of one case that fit 8.3 are avoided: mtools marks those with case flags that the
    # engine does not read.
    case $cp in 437) only=("Σigma.txt" "π.TXT") ;; 850) only=("Øre.txt" "Dıx.txt") ;; esac
    mkdir -p "Tree/Süß"
    for name in "Äpfel.txt" "ÉTÉ.TXT" "Mañana.doc" "${only[@]}" "Süß/Grüße.txt"; do
        printf '%s\n' "$name" >"Tree/$name"
    done
    printf '[machine]\nwindows = XP\noem_code_page = %s\ncurrent_directory = C:\\\n[drive C]\npath = .\n' $cp >m.ini
    printf 'default_codepage=%s\n' $cp >mtoolsrc
    export MTOOLSRC=$WORK/mtoolsrc
    M=(--machine m.ini)

    # varnovp in, mtools out.
    "$V" "${M[@]}" mkfs ours.img >/dev/null
    "$V" "${M[@]}" copy ours.img Tree ::/ || fail "CP$cp: copy in"
    mkdir back && mcopy -s -n -i ours.img ::/Tree back/ || fail "CP$cp: mcopy out"
    diff -r Tree back/Tree >&2 || fail "CP$cp: mtools read other names or bytes than varnovp wrote"
    # The short names in the OEM page, as mtools reads them, against our listing's column.
    ours=$("$V" "${M[@]}" ls --recursive ours.img ::/Tree | awk '{ print $4 }' | sort)
    theirs=$(mdir -/ -i ours.img ::/Tree | awk '/^[^ .]/ && $1 != "Directory" && NF >= 4 {
        if ($2 == "<DIR>") print $1; else if ($2 ~ /^[A-Z0-9]+$/ && $3 ~ /^[0-9]+$/) print $1 "." $2; else print $1 }' | sort)
    [ -n "$ours" ] && [ "$ours" = "$theirs" ] || { fail "CP$cp: short names differ"; diff <(echo "$ours") <(echo "$theirs") >&2 || true; }

    # mtools in, varnovp listed, addressed, printed and copied out (a tree, and by wildcard).
    mformat -C -i theirs.img -f 1440 ::
    mcopy -s -i theirs.img Tree ::/
    listed=$("$V" "${M[@]}" ls --recursive theirs.img | awk '{ $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print }' |
        grep -v '/$' | sed 's|^/||' | sort)
    [ "$listed" = "$(find Tree -type f | sort)" ] || { fail "CP$cp: listing"; echo "$listed" >&2; }
    for name in "Äpfel.txt" "${only[@]}" "Süß/Grüße.txt"; do
        [ "$("$V" "${M[@]}" cat theirs.img "::/Tree/$name")" = "$name" ] || fail "CP$cp: cat ::/Tree/$name"
    done
    "$V" "${M[@]}" copy theirs.img ::/Tree out || fail "CP$cp: copy a tree out"
    diff -r Tree out >&2 || fail "CP$cp: the tree copied out differs"
    rm -rf out && mkdir out
    "$V" "${M[@]}" copy theirs.img '::/Tree/*.TXT' out || fail "CP$cp: copy out by wildcard"
    [ "$(ls out | sort)" = "$(cd Tree && ls -p | grep -v / | grep -i '\.txt$' | sort)" ] || fail "CP$cp: wildcard copied [$(ls out)]"

    # Labels: in the OEM page, or refused naming the character.
    "$V" "${M[@]}" label ours.img "ÄÖÜ ñ" || fail "CP$cp: label ÄÖÜ ñ"
    [ "$(mlabel -s -i ours.img :: | sed 's/^ Volume label is //; s/ *$//')" = "ÄÖÜ Ñ" ] ||
        [ "$(mlabel -s -i ours.img :: | sed 's/^ Volume label is //; s/ *$//')" = "ÄÖÜ ñ" ] ||
        fail "CP$cp: mlabel reads $(mlabel -s -i ours.img ::)"
    [ "$("$V" "${M[@]}" label ours.img)" = "$(mlabel -s -i ours.img :: | sed 's/^ Volume label is //; s/ *$//')" ] ||
        fail "CP$cp: label shows other than mlabel"
    case $cp in 437) misfit=Ø code=U+00D8 ;; 850) misfit=Σ code=U+03A3 ;; esac
    status=0
    "$V" "${M[@]}" label ours.img "A${misfit}B" 2>err || status=$?
    [ $status = 38 ] && grep -qF "'$misfit' ($code)" err || fail "CP$cp: label A${misfit}B: status $status, $(cat err)"
done

# Bytes that are not UTF-8 in an argument are refused by position, not guessed at.
"$V" mkfs plain.img >/dev/null
status=0
"$V" ls plain.img $'/A\xffB' 2>err || status=$?
[ $status = 19 ] && grep -q "the byte 0xFF at position 2 is not UTF-8" err || fail "a non-UTF-8 argument: $status $(cat err)"
# The default PC (no machine file) copies a host name beyond ANSI in and out.
printf x >"Ωmega.bin"
"$V" copy plain.img "Ωmega.bin" ::/ || fail "copy in of Ωmega.bin"
mkdir -p o2 && "$V" copy plain.img "::/Ωmega.bin" o2/ && cmp -s "Ωmega.bin" "o2/Ωmega.bin" || fail "copy out of Ωmega.bin"
[ "$(mdir -b -i plain.img ::/ | sed 's|^::/||')" = "Ωmega.bin" ] || fail "mtools lists $(mdir -b -i plain.img ::/)"

finish "all locale-name checks passed"
