#!/usr/bin/env bash
# Builds the library and the varnovp command, then runs the main job on the bundled example.
source "$(dirname "$0")/lib.sh"
cd "$VARNO_ROOT"

# With what the README's next steps run: QEMU to boot the results, mtools to look inside them,
# sfdisk and mkfs.fat for scripts/make-demo-disk.sh.
install_packages "${BUILD_PACKAGES[@]}" qemu-system-x86 mtools fdisk dosfstools
# Only what the example needs; scripts/test.sh reconfigures the same directory with the tests on.
configure_and_build build/release -DVARNO_TESTS=OFF -DVARNO_WERROR=OFF -DVARNO_SANITIZE=OFF

VARNOVP=build/release/varnovp
if "$VARNOVP" make-floppy --help >/dev/null 2>&1 && [ -f examples/machine.ini ]; then
    mkdir -p out
    # The example's boot sector is this build's, assembled from boot/.
    cp build/release/boot/bootsect-fat.dat examples/pc/ProgramData/Brelco/Varno/template/common/msdos/bootsect.dat
    "$VARNOVP" --machine examples/machine.ini make-floppy out/example-floppy.img examples/example.cfg
    echo "== wrote out/example-floppy.img"
else
    # The floppy builder is not part of this build yet: show what the command offers.
    "$VARNOVP" --help
fi
