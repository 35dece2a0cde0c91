#!/usr/bin/env bash
# Where the command's abort report goes: an image subcommand that meets a failure says what was
# caught and leaves no kalvx.txt behind; an export's report lands in the machine's current
# directory; a directory where the report cannot be written costs the report, not the process.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$WORK"

# A 511-byte image: the boot sector cannot even be read.
head -c 511 /dev/zero >short.img
for command in ls info; do
    status=0
    err=$("$V" "$command" short.img 2>&1 >/dev/null) || status=$?
    [ "$status" = 12 ] || fail "$command of a 511-byte image: exit $status"
    grep -q "code 12 .*: .*Read stream failed" <<<"$err" || fail "$command: the cause is not told: $err"
    [ ! -e kalvx.txt ] || fail "$command left ./kalvx.txt"
done


# An export on an emulated PC whose current directory is D:\RUN: a partition file too small for
# any volume is a caught failure; its report is in D:\RUN, its cause in the failure text.
mkdir -p pc/RUN
head -c 1000000 /dev/zero >pc/small.dat
cat >machine.ini <<INI
[machine]
windows = XP
current_directory = D:\\RUN
[drive D]
path = pc
INI
construct() { "$V" --machine machine.ini construct-vp 'D:\small.dat' 'D:\r.reg' 'D:\m.bin' 2>&1; }
status=0
out=$(construct) || status=$?
[ "$status" = 12 ] || fail "construct-vp of a small file: exit $status: $out"
grep -q "code 12 .*: A disk error occurred; " <<<"$out" || fail "construct-vp: the cause is not told: $out"
grep -q "^Program Call Stack" pc/RUN/kalvx.txt 2>/dev/null || fail "no report in the machine's current directory"
[ ! -e kalvx.txt ] || fail "construct-vp wrote its report in the host's current directory"

# The same with the report file unwritable (a directory in its place; root writes anywhere
# else): the two lines, then the export's own code; the process lives on to print it.
rm -f pc/RUN/kalvx.txt
mkdir pc/RUN/kalvx.txt
status=0
out=$(construct) || status=$?
grep -q "^ABORTING! AbortServer was unable to write out the details to kalvx.txt$" <<<"$out" ||
    fail "no first line for an unwritable report file: $out"
grep -q "^Make sure the path is correctly specified and that you have write access to it.$" <<<"$out" ||
    fail "no second line: $out"
if [ "$status" != 12 ] || ! grep -q "failed with code 12" <<<"$out"; then
    fail "construct-vp with an unwritable report: exit $status: $out"
fi

finish "abort report: all checks passed"
