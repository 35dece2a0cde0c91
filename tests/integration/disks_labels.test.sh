#!/usr/bin/env bash
# `varnovp disks` decodes FAT volume labels with the PC's OEM code page (the page DOS wrote them
# in), in a UTF-8 locale: the same label bytes read one way under code page 437 and another under
# 850, in the text listing and in --json.
set -euo pipefail
export LC_ALL=C.UTF-8
source "$(dirname "$0")/lib.sh"
need sfdisk mkfs.fat python3 od iconv
bin=$V
cd "$WORK"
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

for page in 437 850; do
    printf '[machine]\nwindows = XP\noem_code_page = %s\n[drive C]\npath = c\n[disk 0]\nimage = d0.img\n' "$page" >pc$page.ini
    "$bin" --machine pc$page.ini disks >text$page 2>err || fail "disks ($page): $(cat err)"
    "$bin" --machine pc$page.ini disks --json >json$page 2>err || fail "disks --json ($page): $(cat err)"
done
second() { [ "$1" = 437 ] && echo '¥RE' || echo 'ØRE'; }
for page in 437 850; do
    for label in 'ÄRGER' "$(second $page)"; do
        grep -qF "label=\"$label\"" text$page || { fail "code page $page: no label=\"$label\" in the listing"; grep label text$page >&2 || true; }
    done
    python3 - json$page "$(second $page)" <<'PY' || fail "disks --json ($page): the labels"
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
finish
echo "all checks passed"
