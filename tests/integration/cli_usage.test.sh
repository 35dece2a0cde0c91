#!/usr/bin/env bash
# The command line of every subcommand: --help, an unknown option, "--" ending the options, and
# the one exit status of every usage error.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
cd "$WORK"
# expect STATUS TEXT ARGS...: the exit status, and TEXT in standard error (or output for 0).
expect() {
    local want=$1 text=$2 code=0
    shift 2
    "$V" "$@" >out 2>err || code=$?
    if [ "$code" != "$want" ] || ! grep -qF -- "$text" out err; then
        fail "varnovp $*: status $code, expected $want with '$text'"
        sed 's/^/    /' err >&2
    fi
}

mapfile -t subcommands < <("$V" --help | sed -n '/^subcommands:/,/^$/p' | awk 'NF > 1 { print $1 }')
[ "${#subcommands[@]}" -ge 20 ] || fail "only ${#subcommands[@]} subcommands listed"
for s in "${subcommands[@]}"; do
    expect 0 "usage: varnovp [--machine FILE] $s" "$s" --help
    expect 0 "usage: varnovp [--machine FILE] $s" "$s" -h
    expect 64 "unknown option '--no-such-option'" "$s" --no-such-option
    expect 64 "unknown option '-Z'" "$s" -Z x
    expect 64 "a value is missing after '--machine'" "$s" --machine
done

# Options anywhere, short and long alike; "--" makes what follows positional.
"$V" mkfs -s 720K -L SHORT a.img >/dev/null || fail "mkfs with short options"
expect 0 "SHORT" label a.img
: >./-r
"$V" copy a.img -- -r ::/DASH 2>err || fail "copy of a file named -r after --: $(cat err)"
expect 0 "DASH" ls a.img --recursive
expect 0 "DASH" ls -r a.img
expect 0 "DASH" ls a.img -r
expect 20 "-q: no such image file" ls -- -q
expect 64 "unexpected argument 'extra'" info a.img extra
expect 64 "arguments are missing" cat
expect 64 "no value is taken by '--recursive=1'" ls --recursive=1 a.img
expect 64 "unknown subcommand 'lss'" lss a.img
expect 64 "a subcommand is missing"
expect 0 "varnovp " --version
expect 0 " 64  usage error" codes
# The same machine-file error the same way, whether named by option or environment.
expect 64 "machine file nowhere.ini" --machine nowhere.ini boot-path
VARNO_MACHINE=nowhere.ini expect 64 "machine file nowhere.ini" boot-path
VARNO_MACHINE=nowhere.ini expect 64 "machine file nowhere.ini" ls a.img

expect 64 "--boot-sector nonexist: no such file" mkfs --boot-sector nonexist b.img
[ ! -e b.img ] || fail "mkfs with a missing boot sector file made the image"
expect 38 "at most 11 characters, this one has 14" label a.img FOURTEENCHARSX
expect 64 "the label is empty (--clear removes a label)" label a.img ""
expect 19 "NOPE.TXT: no such file or directory in the image" cat a.img ::/NOPE.TXT

# Work that would succeed doing nothing, or fail for want of a PC, says so.
sed -e "s|^path = pc|path = $VARNO_SOURCE_DIR/examples/pc|" -e "s|^path = \.\.|path = $WORK|" \
    "$VARNO_SOURCE_DIR/examples/machine.ini" >pc.ini
cp "$VARNO_SOURCE_DIR/examples/machine.reg" .
printf '[DOS\nversion=6\n' >typo.cfg
: >empty.cfg
for cfg in typo.cfg empty.cfg; do
    code=0
    "$V" --machine pc.ini make-floppy "D:\\$cfg.img" "D:\\$cfg" 2>err || code=$?
    [ $code = 0 ] && grep -q "warning: D:.$cfg has no section that a configuration knows" err ||
        fail "make-floppy of $cfg: status $code, $(cat err)"
done
expect 65 "nothing copied: this PC has no fixed disk" --machine pc.ini copy-to-boot 'D:\typo.cfg' X.CFG
expect 22 "no machine file was given" make-floppy out.img "$VARNO_SOURCE_DIR/examples/example.cfg"
expect 37 "paths are the emulated PC's" --machine pc.ini make-floppy /nowhere/x.img 'D:\typo.cfg'

finish "all usage checks passed"
