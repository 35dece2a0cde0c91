#!/usr/bin/env bash
# The boot-disk subcommands refuse bad arguments before calling the library (exit status 2), and
# report the library's failures with its code; on this computer as a PC there are no disks.
set -euo pipefail
export LC_ALL=C
VARNOVP=$VARNO_BINARY_DIR/varnovp
[ -x "$VARNOVP" ] || { echo "FAIL: $VARNOVP missing: build the varnovp_cli target first" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-vp.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
head -c 513 /dev/zero >long.bin
head -c 512 /dev/zero >sector.bin
export VARNO_MACHINE=

failures=0
# STATUS | TEXT ON STANDARD ERROR | ARGUMENTS
while IFS='|' read -r expected text args; do
    expected=${expected// /}
    text=${text# }
    text=${text% }
    read -r -a argv <<<"$args"
    code=0
    "$VARNOVP" "${argv[@]}" >out 2>err || code=$?
    if [ "$code" != "$expected" ] || { [ -n "$text" ] && ! grep -qF -- "$text" err; }; then
        echo "FAIL: varnovp$args: status $code, expected $expected with '$text'" >&2
        sed 's/^/    /' err >&2
        failures=$((failures + 1))
    fi
done <<'CASES'
2 | usage: varnovp make-vp SIZE CONFIG [--no-write-mbr] | make-vp 8
2 | '12x' is not a size in megabytes | make-vp 12x a.cfg
2 | '4294967296' is not a size in megabytes | make-vp 4294967296 a.cfg
2 | unknown option --write | make-vp 8 a.cfg --write
2 | '-1' is not a size in megabytes | defrag-vp -1
2 | usage: varnovp construct-vp | construct-vp a b c --write-mbr
2 | 'x' is not a size in megabytes | construct-vp a b c --size x
2 | usage: varnovp attribute-string | attribute-string
2 | usage: varnovp attribute-string | attribute-string --label A --drive C
2 | usage: varnovp attribute-string | attribute-string --drive=
2 | cannot open missing.bin | find-slot missing.bin
2 | long.bin is not one 512-byte sector | write-mbr long.bin
2 | usage: varnovp detect-dynamic (see | detect-dynamic now
2 | usage: varnovp copy-to-boot | copy-to-boot a
28 | failed with code 28 (the boot path or the boot disk cannot be determined) | read-mbr saved.bin
28 | failed with code 28 | write-mbr sector.bin
28 | failed with code 28 | find-slot sector.bin
28 | failed with code 28 | boot-path
28 | failed with code 28 | extract-logs log.txt
0 | | detect-dynamic
CASES

# Nothing is written where a command failed.
[ ! -e saved.bin ] || { echo "FAIL: a failed read-mbr wrote its file" >&2; failures=$((failures + 1)); }
cmp -s sector.bin <(head -c 512 /dev/zero) || { echo "FAIL: a failed find-slot rewrote its file" >&2; failures=$((failures + 1)); }
[ "$(cat out)" = "no dynamic disk" ] || { echo "FAIL: detect-dynamic printed '$(cat out)'" >&2; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
