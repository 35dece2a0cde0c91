#!/usr/bin/env bash
# Volumes inside a partitioned disk image, addressed as IMAGE@@OFFSET and with --partition N,
# against mtools' @@ on the same image: each side reads what the other wrote, and a write to one
# partition leaves the table and the other partition as they were.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
need mformat mcopy mtype mdir mlabel sfdisk fsck.fat
cd "$WORK"
region() { dd if=disk.img bs=512 skip="$1" count="$2" status=none | md5sum; }

truncate -s 48M disk.img
printf 'label: dos\n2048,32768,6\n34816,,e\n' | sfdisk -q disk.img
start2=34816
size2=$(sfdisk -d disk.img | sed -n 's/^disk.img2 .*size= *\([0-9]*\).*/\1/p')
mformat -i disk.img@@1m -T 32768 -h 16 -s 63 -H 2048 ::
mformat -i disk.img@@$((start2 * 512)) -T "$size2" -h 16 -s 63 -H $start2 ::
head -c 70000 /dev/urandom >theirs.bin
head -c 5000 /dev/urandom >ours.bin
mcopy -i disk.img@@$((start2 * 512)) theirs.bin ::/THEIRS.BIN

# mtools wrote partition 2; we read it by offset (bytes, K, S) and by number.
for where in "disk.img@@$((start2 * 512))" "disk.img@@$((start2 / 2))K" "disk.img@@${start2}S" "--partition 2 disk.img" "-p 2 disk.img"; do
    # shellcheck disable=SC2086
    grep -q 'THEIRS.BIN' <<<"$("$V" ls $where)" || fail "ls $where"
    # shellcheck disable=SC2086
    cmp -s <("$V" cat $where ::/THEIRS.BIN) theirs.bin || fail "cat $where"
done
# We write partition 1; mtools reads it; the table and partition 2 keep their bytes.
before_mbr=$(region 0 1) before_p2=$(region $start2 "$size2")
"$V" copy --partition 1 disk.img ours.bin ::/SUB/OURS.BIN || fail "copy into partition 1"
"$V" label disk.img@@1M PART1 || fail "label partition 1"
cmp -s <(mtype -i disk.img@@1m ::/SUB/OURS.BIN) ours.bin || fail "mtools reads other bytes from partition 1"
[ "$(mlabel -s -i disk.img@@1m :: | sed "s/ *$//")" = " Volume label is PART1" ] || fail "mlabel reads $(mlabel -s -i disk.img@@1m ::)"
[ "$(region 0 1)" = "$before_mbr" ] || fail "the partition table changed"
[ "$(region $start2 "$size2")" = "$before_p2" ] || fail "partition 2 changed by a write to partition 1"
dd if=disk.img of=p1.img bs=512 skip=2048 count=32768 status=none
fsck_clean p1.img "partition 1"
grep -q "after:" <<<"$("$V" defrag --partition 1 disk.img /SUB/OURS.BIN)" || fail "defrag in partition 1"
"$V" shrink --check disk.img@@1M 8M >/dev/null || fail "shrink --check in partition 1"
[ "$(stat -c %s disk.img)" = $((48 * 1024 * 1024)) ] || fail "the disk image's length changed"

# Refusals.
expect() {
    local want=$1 text=$2 code=0
    shift 2
    "$V" "$@" >/dev/null 2>err || code=$?
    [ "$code" = "$want" ] && grep -qF -- "$text" err || { fail "varnovp $*: status $code, expected $want with '$text'"; cat err >&2; }
}
expect 64 "partition 3 is empty" ls --partition 3 disk.img
expect 64 "numbered 1 to 4" ls --partition 5 disk.img
expect 64 "is not an offset" ls disk.img@@12Q
expect 30 "try --partition 1 or IMAGE@@OFFSET" ls disk.img
expect 30 "at byte 1000" ls disk.img@@1000
expect 64 "not at an offset inside one" mkfs disk.img@@1M

finish "all partitioned-image checks passed"
