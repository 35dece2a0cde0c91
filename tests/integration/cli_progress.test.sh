#!/usr/bin/env bash
# Progress bars of copy, defrag, shrink and make-vp: drawn on standard error when it is a terminal
# (script(1) gives one), ended before the command's own output, and nothing at all on standard
# error without a terminal or with --quiet, where standard output stays as it was.
set -euo pipefail
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
source "$(dirname "$0")/lib.sh"
need script mcopy mdel mtype mkfs.fat fsck.fat sfdisk
VARNOVP=$V
cd "$WORK"
# on_terminal OUT COMMAND...: runs the command with a terminal for standard input, output and
# error; OUT gets what the terminal showed, with each carriage return as a line break. A failed
# command is a failed check.
on_terminal() {
    local out=$1; shift
    local line code=0
    line=$(printf '%q ' "$@")
    script -qec "$line" /dev/null </dev/null | tr '\r' '\n' >"$out" || code=$?
    [ "$code" = 0 ] || { fail "$*: status $code on a terminal"; sed 's/^/    /' "$out" | tail -5 >&2; }
}
# has FILE TEXT WHAT: the terminal showed TEXT.
has() { grep -qF -- "$2" "$1" || { fail "$3: no '$2' on the terminal"; sed 's/^/    /' "$1" | head -20 >&2; }; }
hasnt() { ! grep -qF -- "$2" "$1" || fail "$3: '$2' on the terminal"; }
bar() { grep -cE '\[[# ]{20}\] +[0-9]+%' "$1" || true; }

mkdir -p tree/sub
head -c 300000 /dev/urandom >tree/a.bin
head -c 500000 /dev/urandom >tree/sub/b.bin

# copy in: the bar counts the files and reaches the host files' bytes; the summary stays.
"$VARNOVP" mkfs f.img --floppy 1440K >/dev/null
on_terminal t.copy "$VARNOVP" copy f.img tree ::/
has t.copy '/ 781.2 KiB [' "copy in"
has t.copy '] 100% b.bin' "copy in"
has t.copy 'copied 2 files, 781.2 KiB' "copy in"
[ "$(bar t.copy)" -ge 3 ] || fail "copy in: the bar was drawn $(bar t.copy) times"
mtype -i f.img ::/TREE/SUB/B.BIN | cmp -s - tree/sub/b.bin || fail "copy in: B.BIN differs"

# copy out: bytes of the image's files.
mkdir out
on_terminal t.out "$VARNOVP" copy f.img ::/TREE out
has t.out 'copied 2 files, 781.2 KiB' "copy out"
has t.out '781.2 KiB / 781.2 KiB [####################] 100%' "copy out"
cmp -s out/tree/sub/b.bin tree/sub/b.bin || fail "copy out: B.BIN differs"

# --quiet, and standard error not a terminal: nothing on it, standard output unchanged.
mkfs.fat -C q.img 8192 >/dev/null
on_terminal t.quiet "$VARNOVP" --quiet copy q.img tree ::/
on_terminal t.quiet2 "$VARNOVP" copy -q q.img tree ::/Q
[ ! -s t.quiet ] && [ ! -s t.quiet2 ] || fail "--quiet: the terminal showed '$(cat t.quiet t.quiet2)'"
rm -rf out2 && mkdir out2
"$VARNOVP" copy q.img tree ::/P 2>err >std
"$VARNOVP" copy q.img ::/TREE out2 2>>err >>std
[ ! -s err ] && [ ! -s std ] || fail "no terminal: copy wrote '$(cat err std)'"

# defrag: a file in two pieces moves with a bar, which is gone before "after:".
mkfs.fat -C d.img 4096 >/dev/null
head -c 400000 /dev/urandom >first
head -c 900000 /dev/urandom >frag
mcopy -i d.img first ::/FIRST
mcopy -i d.img tree/a.bin ::/A.BIN
mdel -i d.img ::/FIRST
mcopy -i d.img frag ::/FRAG
cp d.img d2.img
on_terminal t.defrag "$VARNOVP" defrag d.img /FRAG
has t.defrag '880.0 KiB / 880.0 KiB [####################] 100%' "defrag"
grep -q $'^\e\\[Kafter: <[0-9]*-[0-9]*>$' t.defrag || { fail "defrag: 'after:' is not on a line of its own"; cat -A t.defrag | tail -3 >&2; }
mtype -i d.img ::/FRAG | cmp -s - frag || fail "defrag: FRAG differs"
"$VARNOVP" defrag d2.img /FRAG 2>err >std
[ ! -s err ] || fail "defrag without a terminal wrote '$(cat err)' on standard error"
[ "$(sed -n 2p std)" = "$(grep -a 'after:' t.defrag | sed 's/^\x1b\[K//')" ] ||
    fail "defrag: standard output differs without a terminal: $(cat std)"

# shrink: the files beyond the new end move with a bar; what the truncation prints follows it
# and reads as without a terminal.
mkfs.fat -F 12 -C s.img 16384 >/dev/null
head -c 6000000 /dev/zero >f1
head -c 3000000 /dev/urandom >big
mcopy -i s.img f1 ::/F1
mcopy -i s.img big ::/BIG
mdel -i s.img ::/F1
cp s.img s2.img
on_terminal t.shrink "$VARNOVP" shrink s.img 6M
# What lies past the new end of BIG: 2.6 of its 2.9 MiB.
has t.shrink '2.6 MiB / 2.6 MiB [####################] 100%' "shrink"
"$VARNOVP" shrink s2.img 6M 2>err >std
[ ! -s err ] || fail "shrink without a terminal wrote '$(cat err)' on standard error"
sed -e 's/^\x1b\[K//' -e '/\[[# ]\{20\}\]/d' -e '/^$/d' t.shrink >t.shrink.text
diff std t.shrink.text >/dev/null || { fail "shrink: the text differs with a terminal"; diff std t.shrink.text >&2 || true; }
mtype -i s.img ::/BIG | cmp -s - big || fail "shrink: BIG differs"
fsck.fat -n s.img >fsck.out 2>&1 || fail "shrink: fsck.fat: $(cat fsck.out)"

# make-vp: the library's own writes fill the bar; the slot line follows it.
boot=$VARNO_BINARY_DIR/boot/bootsect-fat.dat
if [ -f "$boot" ]; then
    for n in 1 2 3; do
        "$VARNO_SOURCE_DIR/scripts/make-demo-disk.sh" "vp$n" --size 40 --boot-sector "$boot" >/dev/null
    done
    on_terminal t.vp "$VARNOVP" --machine vp1/machine.ini make-vp 8 'D:\virtual-partition.cfg'
    has t.vp '[####################] 100%' "make-vp"
    grep -q $'^\e\\[Kslot 3 ' t.vp || { fail "make-vp: the slot line is not on a line of its own"; tail -3 t.vp | cat -A >&2; }
    [ "$(bar t.vp)" -ge 3 ] || fail "make-vp: the bar was drawn $(bar t.vp) times"
    "$VARNOVP" --machine vp2/machine.ini make-vp 8 'D:\virtual-partition.cfg' 2>err >std
    [ ! -s err ] || fail "make-vp without a terminal wrote '$(cat err)' on standard error"
    grep -q '^slot 3 ' std || fail "make-vp without a terminal: $(cat std)"
    on_terminal t.vpq "$VARNOVP" --machine vp3/machine.ini --quiet make-vp 8 'D:\virtual-partition.cfg'
    hasnt t.vpq '%' "make-vp --quiet"
else
    fail "$boot missing: build the varno_boot target"
fi

finish
echo "all checks passed"
