#!/usr/bin/env bash
# Hostile images: named and random damage on copies of mkfs.fat FAT12/16/32 images, every image
# subcommand run over each; no crash, no hang, no success that reads wrong data or leaves
# fsck.fat -n finding more; varnovp check gives the verdict fsck.fat -n gives on every image
# before and after each write, and check --repair loses no readable file. VARNO_LONG_TESTS=1
# adds more random cases.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need python3 mkfs.fat fsck.fat mcopy mtype
cases=2
[ "${VARNO_LONG_TESTS:-0}" = 1 ] && cases=40
python3 "$VARNO_SOURCE_DIR/tests/integration/damaged_images.py" "$V" "$WORK" $cases
