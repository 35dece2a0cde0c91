#!/usr/bin/env bash
# Hostile images: named and random damage on copies of mkfs.fat FAT12/16/32 images, every image
# subcommand run over each; no crash, no hang, no success that reads wrong data or leaves
# fsck.fat -n finding more; varnovp check gives the verdict fsck.fat -n gives on every image
# before and after each write, and check --repair loses no readable file. VARNO_LONG_TESTS=1
# adds more random cases.
set -euo pipefail
: "${VARNO_BINARY_DIR:?}" "${VARNO_SOURCE_DIR:?}"
PATH=$PATH:/usr/sbin:/sbin
for tool in python3 mkfs.fat fsck.fat mcopy mtype; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-damaged.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cases=2
[ "${VARNO_LONG_TESTS:-0}" = 1 ] && cases=40
python3 "$VARNO_SOURCE_DIR/tests/integration/damaged_images.py" "$VARNO_BINARY_DIR/varnovp" "$WORK" $cases
