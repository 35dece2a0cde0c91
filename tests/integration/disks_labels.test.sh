#!/usr/bin/env bash
# `varnovp disks` decodes FAT volume labels with the PC's OEM code page (the page DOS wrote them
# in), in a UTF-8 locale: the same label bytes read one way under code page 437 and another under
# 850, in the text listing and in --json.
set -euo pipefail
export LC_ALL=C.UTF-8
PATH=$PATH:/usr/sbin:/sbin
bin=${VARNO_BINARY_DIR:?}/varnovp
for tool in sfdisk mkfs.fat python3 od iconv; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/varno-labels.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir c
truncate -s 32M d0.img
sfdisk -q d0.img <<'TABLE'
label: dos
start=2048, size=20480, type=6
start=22528, size=20480, type=6
TABLE
# The labels' bytes as DOS writes them, in the boot sector's 11-byte field: Ä is 8Eh in 437 and
# 850, Ø is 9Dh in 850 (9Dh is ¥ in 437).
label() { # SECTOR ENCODING TEXT
    mkfs.fat -n PLAIN --offset "$1" d0.img 10240 >/dev/null 2>&1
    printf '%-11s' "$3" | iconv -f UTF-8 -t "$2" | dd of=d0.img bs=1 seek=$(($1 * 512 + 43)) conv=notrunc status=none
}
label 2048 CP437 'ÄRGER'
label 22528 CP850 'ØRE'
byte() { od -An -tx1 -j"$1" -N1 d0.img | tr -d ' '; }
[ "$(byte $((2048 * 512 + 43))) $(byte $((22528 * 512 + 43)))" = "8e 9d" ] ||
    { echo "FAIL: mkfs.fat wrote label bytes $(byte $((2048 * 512 + 43))) $(byte $((22528 * 512 + 43)))" >&2; exit 1; }

failures=0
for page in 437 850; do
    printf '[machine]\nwindows = XP\noem_code_page = %s\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' "$page" >pc$page.ini
    "$bin" --machine pc$page.ini disks >text$page 2>err || { echo "FAIL: disks ($page): $(cat err)" >&2; failures=$((failures + 1)); }
    "$bin" --machine pc$page.ini disks --json >json$page 2>err || { echo "FAIL: disks --json ($page): $(cat err)" >&2; failures=$((failures + 1)); }
done
second() { [ "$1" = 437 ] && echo '¥RE' || echo 'ØRE'; }
for page in 437 850; do
    for label in 'ÄRGER' "$(second $page)"; do
        grep -qF "label=\"$label\"" text$page || { echo "FAIL: code page $page: no label=\"$label\" in the listing" >&2; grep label text$page >&2 || true; failures=$((failures + 1)); }
    done
    python3 - json$page "$(second $page)" <<'PY' || failures=$((failures + 1))
import json, sys
labels = []
def walk(node):
    if "label" in node:
        labels.append(node["label"])
    for child in node["children"]:
        walk(child)
for drive in json.load(open(sys.argv[1]))["fixed"]:
    walk(drive["tree"])
if labels != ["ÄRGER", sys.argv[2]]:
    sys.exit("FAIL: %s: labels %s" % (sys.argv[1], labels))
PY
done
[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
