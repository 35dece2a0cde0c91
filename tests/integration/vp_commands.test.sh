#!/usr/bin/env bash
# The boot-disk subcommands refuse bad arguments before calling the library (exit status 2), and
# report the library's failures with its code; on this computer as a PC there are no disks.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C
cd "$WORK"
head -c 513 /dev/zero >long.bin
head -c 512 /dev/zero >sector.bin
export VARNO_MACHINE=

# STATUS | TEXT ON STANDARD ERROR | ARGUMENTS
while IFS='|' read -r expected text args; do
    expected=${expected// /}
    text=${text# }
    text=${text% }
    read -r -a argv <<<"$args"
    code=0
    "$V" "${argv[@]}" >out 2>err || code=$?
    if [ "$code" != "$expected" ] || { [ -n "$text" ] && ! grep -qF -- "$text" err; }; then
        fail "varnovp$args: status $code, expected $expected with '$text'"
        sed 's/^/    /' err >&2
    fi
done <<'CASES'
64 | varnovp make-vp: an argument is missing after '8' | make-vp 8
64 | '12x' is not a size in megabytes | make-vp 12x a.cfg
64 | '4294967296' is not a size in megabytes | make-vp 4294967296 a.cfg
64 | unknown option '--write' | make-vp 8 a.cfg --write
64 | unknown option '-1' | defrag-vp -1
64 | '-1' is not a size in megabytes | defrag-vp -- -1
64 | --write-mbr needs --size | construct-vp a b c --write-mbr
64 | 'x' is not a size in megabytes | construct-vp a b c --size x
64 | a value is missing after '--size' | construct-vp a b c --size
64 | give one of --label and --drive | attribute-string
64 | give one of --label and --drive | attribute-string --label A --drive C
64 | --drive is empty | attribute-string --drive=
64 | unexpected argument 'x' | attribute-string --label A x
64 | cannot open missing.bin | find-slot missing.bin
64 | long.bin is not one 512-byte sector | write-mbr long.bin
64 | varnovp detect-dynamic: unexpected argument 'now' (see | detect-dynamic now
64 | varnovp copy-to-boot: an argument is missing after 'a' | copy-to-boot a
64 | unknown subcommand 'nosuch' | nosuch
64 | unknown option '--nosuch' | --nosuch boot-path
64 | a value is missing after '--machine' | --machine
64 | machine file missing.ini | --machine missing.ini boot-path
64 | machine file missing.ini | boot-path --machine missing.ini
64 | unknown option '-z' | codes -z
28 | failed with code 28 (the boot path or the boot disk cannot be determined) | read-mbr saved.bin
28 | failed with code 28 | write-mbr sector.bin
28 | failed with code 28 | find-slot sector.bin
28 | failed with code 28 | boot-path
28 | failed with code 28 | extract-logs log.txt
0 | | codes
0 | | --version
0 | | detect-dynamic
CASES

# Nothing is written where a command failed.
[ ! -e saved.bin ] || fail "a failed read-mbr wrote its file"
cmp -s sector.bin <(head -c 512 /dev/zero) || fail "a failed find-slot rewrote its file"
[ "$(cat out)" = "no dynamic disk" ] || fail "detect-dynamic printed '$(cat out)'"

finish "all checks passed"
