#!/usr/bin/env bash
# `varnovp defrag` and `varnovp shrink` killed (SIGKILL) at random moments on a fragmented FAT32
# image that mkfs.fat and mtools built: after every kill fsck.fat -n may find lost clusters (and
# what follows from them: a stale free count, the second FAT one step behind the first) but
# nothing else, and every file reads back with its old md5.
#
# A few trials on a small image by default; VARNO_LONG_TESTS=1 runs 50 trials of each command on
# a 1 GiB image with a 200 MiB file in 20 runs (shrink: 1 GiB to 400 MiB).
set -u
source "$(dirname "$0")/lib.sh"
need mkfs.fat fsck.fat mcopy mtype mdel mmd
fats_differ=0

if [ "${VARNO_LONG_TESTS:-0}" = 1 ]; then
    SIZE_MIB=1024 BIG_MIB=200 RUNS=20 SHRINK_MIB=400 SPC=8 TRIALS=${VARNO_INTERRUPT_TRIALS:-50}
else
    SIZE_MIB=${VARNO_INTERRUPT_MIB:-512} BIG_MIB=48 RUNS=12 SHRINK_MIB=300 SPC=8 TRIALS=${VARNO_INTERRUPT_TRIALS:-6}
fi
RANDOM=20261225

# data NAME BYTES: deterministic contents, different in every 4 KiB of every file.
data() { seq -f "$1 %011.0f" 1 $(($2 / 16 + 1)) | head -c "$2"; }

# put IMG PATH BYTES: a file on the image, its md5 recorded.
put() {
    data "$2" "$3" >"$WORK/src"
    mcopy -o -i "$1" "$WORK/src" "::$2" || fail "mcopy $2"
    echo "$(md5sum <"$WORK/src" | cut -d' ' -f1) $2" >>"$WORK/expected"
}

# The FSInfo next-free hint back at cluster 2, so that mtools fills the holes first.
rewind_hint() { printf '\002\000\000\000' | dd of="$1" bs=1 seek=$((512 + 492)) conv=notrunc status=none; }

# The defrag image: BIG in $RUNS runs between pads, beside a directory tree.
make_defrag_image() {
    local img=$1 i pad=$((BIG_MIB * 1024 * 1024 / RUNS))
    : >"$WORK/expected"
    mkfs.fat -C -F 32 -s $SPC -i 20261225 "$img" $((SIZE_MIB * 1024)) >/dev/null
    mmd -i "$img" ::DIR
    for i in $(seq 1 $((2 * RUNS))); do
        data "PAD$i" "$pad" >"$WORK/src"
        mcopy -i "$img" "$WORK/src" "::PAD$i.BIN"
        put "$img" "DIR/F$i.TXT" $((i * 5000))
    done
    for i in $(seq 1 2 $((2 * RUNS))); do mdel -i "$img" "::PAD$i.BIN"; done
    for i in $(seq 2 2 $((2 * RUNS))); do echo "$(data "PAD$i" "$pad" | md5sum | cut -d' ' -f1) PAD$i.BIN"; done >>"$WORK/expected"
    rewind_hint "$img"
    put "$img" BIG.DAT $((BIG_MIB * 1024 * 1024 + 1234))
}

# The shrink image: a hole in the first part, then files and directories past the new end,
# themselves fragmented.
make_shrink_image() {
    local img=$1 i hole=$(((SHRINK_MIB / 2) * 1024 * 1024)) piece=$((BIG_MIB * 1024 * 1024 / RUNS / 2))
    : >"$WORK/expected"
    mkfs.fat -C -F 32 -s $SPC -i 20261225 "$img" $((SIZE_MIB * 1024)) >/dev/null
    put "$img" LOW.BIN $((SHRINK_MIB / 8 * 1024 * 1024))
    data HOLE "$hole" >"$WORK/src"
    mcopy -i "$img" "$WORK/src" ::HOLE.BIN
    data FILL "$(((SIZE_MIB - SHRINK_MIB) * 1024 * 1024 / 2))" >"$WORK/src"
    mcopy -i "$img" "$WORK/src" ::FILL.BIN
    mmd -i "$img" ::TAIL
    for i in $(seq 1 $((2 * RUNS))); do
        data "P$i" "$piece" >"$WORK/src"
        mcopy -i "$img" "$WORK/src" "::TAIL/P$i.BIN"
        mmd -i "$img" "::TAIL/S$i"
        put "$img" "TAIL/S$i/IN$i.TXT" $((i * 3000))
    done
    for i in $(seq 1 2 $((2 * RUNS))); do mdel -i "$img" "::TAIL/P$i.BIN"; done
    for i in $(seq 2 2 $((2 * RUNS))); do echo "$(data "P$i" "$piece" | md5sum | cut -d' ' -f1) TAIL/P$i.BIN"; done >>"$WORK/expected"
    mdel -i "$img" ::FILL.BIN ::HOLE.BIN
    put "$img" TAIL/BIG.DAT $((BIG_MIB * 1024 * 1024 / 2 + 77))
}

# judge IMG WHAT: fsck.fat finds at most lost clusters and their consequences; every file is
# whole. Where the two FATs differ (an interruption between the writes of one step to the first
# copy and to the second), the volume must be as sound with either: the second is judged too.
judge() {
    local img=$1 what=$2 out extra bad=0 sum path
    out=$(fsck.fat -n "$img" 2>&1)
    extra=$(printf '%s\n' "$out" | grep -v -e '^fsck.fat ' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' \
        -e '^Reclaimed [0-9]* unused clusters* ([0-9]* bytes)' -e '^Free cluster summary wrong' \
        -e '^FATs differ but appear to be intact' -e '^  Using first FAT\.$' -e '^Leaving filesystem unchanged' \
        -e '^  Auto-correcting\.$' -e '^  [0-9]* vs\. [0-9]*$' -e '^Checking we can access the last sector')
    if [ -n "$extra" ]; then
        fail "$what: fsck.fat -n: $extra"
        bad=1
    fi
    check_agrees "$img" "$what"
    while read -r sum path; do
        [ "$(mtype -i "$img" "::$path" 2>/dev/null | md5sum | cut -d' ' -f1)" = "$sum" ] ||
            { fail "$what: $path is not its old self"; bad=1; }
    done <"$WORK/expected"
    if printf '%s\n' "$out" | grep -q '^FATs differ'; then
        fats_differ=$((fats_differ + 1))
        local second="$WORK/second-fat.img" reserved perfat
        reserved=$(od -An -tu2 -j14 -N2 "$img" | tr -d ' ')
        perfat=$(od -An -tu4 -j36 -N4 "$img" | tr -d ' ')
        cp --sparse=always "$img" "$second"
        dd if="$img" of="$second" bs=512 skip=$((reserved + perfat)) seek="$reserved" count="$perfat" \
            conv=notrunc status=none
        judge "$second" "$what, with the second FAT" || bad=1
    fi
    return $bad
}

# campaign NAME ORIGINAL COMMAND...: the command on copies of the image, killed after a random
# part of the time a whole run takes.
campaign() {
    local name=$1 original=$2 img="$WORK/trial.img" t0 t1 whole trial delay pid killed=0 finished=0
    shift 2
    cp --sparse=always "$original" "$img"
    t0=$(date +%s%N)
    ("$@" "$img") >"$WORK/out" 2>&1 || { fail "$name: the whole run failed: $(cat "$WORK/out")"; return; }
    t1=$(date +%s%N)
    whole=$(((t1 - t0) / 1000000))
    judge "$img" "$name (not interrupted)" || return
    echo "$name: a whole run takes ${whole} ms"
    for trial in $(seq 1 "$TRIALS"); do
        cp --sparse=always "$original" "$img"
        delay=$((RANDOM * 32768 + RANDOM))
        delay=$((delay % (whole * 3 / 4 + 1)))
        "$@" "$img" >"$WORK/out" 2>&1 &
        pid=$!
        sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
        if kill -9 "$pid" 2>/dev/null; then killed=$((killed + 1)); else finished=$((finished + 1)); fi
        wait "$pid" 2>/dev/null
        judge "$img" "$name trial $trial (killed after $delay ms)"
    done
    echo "$name: $TRIALS trials, $killed killed while running, $finished had finished; the two FATs differed in $fats_differ"
    fats_differ=0
}

# exec: the signal goes to varnovp itself, not to a shell around it.
defrag_big() { exec "$V" defrag "$1" /BIG.DAT; }
shrink_to() { exec "$V" shrink "$1" "${SHRINK_MIB}M"; }

make_defrag_image "$WORK/defrag.img"
cp "$WORK/expected" "$WORK/expected.defrag"
judge "$WORK/defrag.img" "the defrag fixture" || exit 1

# The host refuses writes past a point inside the free run the move goes to (as a full disk
# does): the defrag fails, prints no "after:", and the volume keeps the file.
cp --sparse=always "$WORK/defrag.img" "$WORK/full.img"
status=0
(trap '' XFSZ; ulimit -f $(((BIG_MIB * 2 + BIG_MIB / 4) * 1024)); exec "$V" defrag "$WORK/full.img" /BIG.DAT) \
    >"$WORK/out" 2>&1 || status=$?
# A write the host refuses is a caught failure: status 12, with the system's text.
[ "$status" = 12 ] || fail "defrag on a full disk: exit status $status: $(cat "$WORK/out")"
grep -q '^after:' "$WORK/out" && fail "defrag on a full disk printed: $(grep '^after:' "$WORK/out")"
judge "$WORK/full.img" "defrag on a full disk" && echo "ok: defrag on a full disk fails with status 12 and keeps every file: $(head -c 300 "$WORK/out" | tr "\n" " ")"

campaign defrag "$WORK/defrag.img" defrag_big

make_shrink_image "$WORK/shrink.img"
judge "$WORK/shrink.img" "the shrink fixture" || exit 1
campaign shrink "$WORK/shrink.img" shrink_to

finish "all trials kept every file"
