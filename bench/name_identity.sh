#!/usr/bin/env bash
# Images made by two varnovp binaries from the same inputs, compared byte for byte: a tree of a few
# thousand names that collide in their aliases (tails past ~9, ~99 and ~999, lossy characters,
# names that are another's alias), flat directories of short and long names, deletions that
# leave holes, copies that fill them, and copies that replace. With a fixed clock the images
# must be identical when the two binaries choose names and slots alike.
#   bench/name_identity.sh OLD_VARNOVP NEW_VARNOVP [WORKDIR]
set -euo pipefail
OLD=${1:?old varnovp} NEW=${2:?new varnovp}
WORK=${3:-$(mktemp -d "${TMPDIR:-/tmp}/varno-identity.XXXXXX")}
export LC_ALL=C MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1700000000
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$WORK"
cd "$WORK"

python3 - <<'PY'
import os, random
r = random.Random(20261225)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
words = ["Report", "report", "Long file name", "LONGFILE", "ABC Def", "abcdef", "a+b", "x;y=z",
         "Photo", "photo 2024", "caf\u00e9", "Na\u00efve", "README", "readme", "My Document", "my.data.file"]
exts = [".txt", ".TXT", ".text", ".doc", "", ".tar.gz", ".JPEG", "."]
seen = set()
for i in range(4000):
    d = "collide/" + r.choice(["a", "b", "c", "Sub Dir", "SUBDIR"])
    w = r.choice(words)
    style = r.randrange(4)
    if style == 0:
        name = "%s %d%s" % (w, r.randrange(2000), r.choice(exts))
    elif style == 1:
        name = "%s%s" % (w, r.choice(exts))
    elif style == 2:
        name = ("%s%d" % (w.upper().replace(" ", ""), r.randrange(100)))[:8] + ".TXT"
    else:
        name = "%s %s%s" % (w, "x" * r.randrange(1, 30), r.choice(exts))
    name = name.strip().rstrip(".") or "empty"
    key = (d, name.upper())
    if key in seen:
        continue
    seen.add(key)
    put(os.path.join(d, name), name.encode() * r.randrange(1, 4))
for i in range(5000):
    put("short5000/F%07d.DAT" % i, b"%d" % i)
for i in range(1000):
    put("long1000/A long file name number %04d.text" % i, b"%d" % i)
for i in range(400):
    put("refill/Refill entry %03d with a long name.txt" % i, b"r%d" % i)
PY

FAILURES=0
fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
run() {  # BINARY IMAGE FAT SIZE
    local v=$1 img=$2 fat=$3 size=$4
    "$v" mkfs --fat "$fat" --size "$size" "$img" >/dev/null
    "$v" copy "$img" collide ::/ >/dev/null
    [ "$fat" = 12 ] || "$v" copy "$img" short5000 long1000 ::/ >/dev/null
    # Holes: every third name of the first directory goes, then other names fill them.
    ls collide/a | LC_ALL=C grep -v '[^ -~]' | awk 'NR % 3 == 0' >gone.txt
    while IFS= read -r p; do "$v" rm "$img" "/collide/a/$p"; done <gone.txt
    "$v" copy "$img" refill/* ::/collide/a/ >/dev/null
    # Replacing copies, by their own names.
    "$v" copy "$img" collide ::/ >/dev/null
}
for case in "12 30M" "16 64M" "32 128M"; do
    set -- $case
    run "$OLD" old$1.img $1 $2
    run "$NEW" new$1.img $1 $2
    if cmp -s old$1.img new$1.img; then
        echo "FAT$1: images identical ($(mdir -/ -b -i new$1.img :: | wc -l) names)"
    else
        fail "FAT$1: images differ: $(cmp -l old$1.img new$1.img | wc -l) bytes"
    fi
    out=$(fsck.fat -n new$1.img 2>&1) && [ "$(wc -l <<<"$out")" = 2 ] || fail "FAT$1: fsck.fat -n: $out"
    diff <(mdir -/ -b -i old$1.img :: | sort) <(mdir -/ -b -i new$1.img :: | sort) >/dev/null ||
        fail "FAT$1: mtools lists other names"
done
[ "$FAILURES" = 0 ] || { echo "$FAILURES difference(s)" >&2; exit 1; }
echo "all identical"
