#!/usr/bin/env bash
# Cross-builds VARNOVP.DLL, the host program and the portable tests for 32-bit Windows with
# MinGW-w64, then runs the Windows test suite through CTest under Wine in a throw-away prefix.
# Exits non-zero when the build or any test fails.
#
#   scripts/test-windows.sh            (build directory: build/windows, or $VARNO_WINDOWS_BUILD)
source "$(dirname "$0")/lib.sh"
cd "$VARNO_ROOT"

# Wine's 32-bit loader comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "== adding the i386 architecture"
    as_root dpkg --add-architecture i386
    as_root apt-get update -qq
fi
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" googletest g++-mingw-w64-i686 wine wine32:i386

dir=${VARNO_WINDOWS_BUILD:-build/windows}
configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$VARNO_ROOT/cmake/mingw-i686.cmake" -DVARNO_TESTS=ON \
    -DVARNO_WERROR=ON
# The DLL as it ships: a Release build, stripped, packaged as a .zip by CPack.
release=${VARNO_WINDOWS_RELEASE_BUILD:-build/windows-release}
configure_and_build "$release" -DCMAKE_TOOLCHAIN_FILE="$VARNO_ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_WERROR=ON
rm -f "$release"/varnovp-*-win32.zip
(cd "$release" && cpack -G ZIP >/dev/null)

# A quiet prefix of its own, without a display, debugger or desktop integration.
unset DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/varno-wine.XXXXXX")
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "== creating the Wine prefix (Windows XP)"
wineboot -i >/dev/null 2>&1
wineserver -w
# The newest system the library was made for.
winecfg -v winxp >/dev/null 2>&1
wineserver -w
# A persistent server, and Wine's background processes started now, away from CTest's output
# pipes: otherwise every test waits for them to let go of its pipe.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# The smoke test compares the floppy image with the Linux build's when there is one.
if [ -x build/release/varnovp ] && [ -z "${VARNO_LINUX_VARNOVP:-}" ]; then
    export VARNO_LINUX_VARNOVP=$VARNO_ROOT/build/release/varnovp
fi

echo "== tests: $dir under Wine"
# Under parallel load a Wine test process has been seen to die of a segmentation fault in a test
# that passes alone and in the whole suite; failed tests run once more, one at a time, and a test
# that fails again fails the run.
# The package is checked whatever the suite gave; the script fails at the end if either failed.
status=0
if ! run_ctest "$dir" -j "$VARNO_JOBS"; then
    echo "== running the failed Windows tests once more, one at a time"
    run_ctest "$dir" --rerun-failed || status=1
fi

echo "== the Windows package under Wine"
# Unpacked as an integrator unpacks it; the example front end built against it three ways (the
# MinGW import library, the one made from the .def for Microsoft's linker, find_package) and run.
package=$(ls "$release"/varnovp-*-win32.zip)
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/varno-package.XXXXXX")
trap 'cleanup; rm -rf "$unpacked"' EXIT
cmake -E chdir "$unpacked" cmake -E tar xf "$VARNO_ROOT/$package"
pkg=$(ls -d "$unpacked"/varnovp-*-win32)
dll=$pkg/bin/VARNOVP.DLL
for f in bin/VARNOVP.DLL bin/varnovp.exe include/varnovp.h lib/libVARNOVP.dll.a lib/VARNOVP.lib lib/varnovp.def README.txt \
    lib/cmake/varnovp/varnovpConfig.cmake lib/pkgconfig/varnovp.pc; do
    [ -f "$pkg/$f" ] || { echo "FAIL: $(basename "$package") has no $f"; exit 1; }
done
OBJDUMP=i686-w64-mingw32-objdump
# The version resource (type 16) with the project's version, and no symbols or debug sections.
"$OBJDUMP" -p "$dll" | sed -n '/The .rsrc Resource Directory section/,/Resources start/p'
"$OBJDUMP" -p "$dll" | sed -n '/The .rsrc Resource Directory section/,/Resources start/p' |
    grep -q "Entry: ID: 0x000010," || { echo "FAIL: no version resource in $dll"; exit 1; }
version=$(sed -n 's/^project(varnovp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for field in FileVersion ProductVersion; do
    strings -el "$dll" | grep -A1 -x "$field" | grep -qx "$version" ||
        { echo "FAIL: the version resource has no $field $version"; exit 1; }
done
echo "version resource: FileVersion and ProductVersion $version"
if "$OBJDUMP" -h "$dll" | grep -q "\.debug_" || "$OBJDUMP" -t "$dll" | grep -q "^\[ *[0-9]*\]"; then
    echo "FAIL: $dll is not stripped"
    exit 1
fi
echo "stripped: $(stat -c %s "$dll") bytes"
# The sixteen undecorated names, the .def and the header agreeing, no runtime DLL imported.
VARNO_BINARY_DIR=$pkg/bin VARNO_SOURCE_DIR=$VARNO_ROOT VARNO_OBJDUMP=$OBJDUMP bash tests/windows/dll_exports.test.sh |
    tee "$unpacked/exports.txt"
grep -qx "all sixteen exports present, undecorated" "$unpacked/exports.txt" ||
    { echo "FAIL: the Release DLL lacks some of the sixteen exports"; exit 1; }

example=$VARNO_ROOT/examples/c
run=$unpacked/run
mkdir -p "$run"
cp "$dll" "$run/"
strict=(-std=c89 -pedantic-errors -Wall -Wextra -Werror)
i686-w64-mingw32-gcc "${strict[@]}" -I"$pkg/include" -o "$run/make_floppy_mingw.exe" "$example/make_floppy.c" \
    -L"$pkg/lib" -lVARNOVP
i686-w64-mingw32-gcc "${strict[@]}" -I"$pkg/include" -o "$run/make_floppy_lib.exe" "$example/make_floppy.c" \
    "$pkg/lib/VARNOVP.lib"
cmake -S "$example" -B "$unpacked/cmake" -DCMAKE_TOOLCHAIN_FILE="$VARNO_ROOT/cmake/mingw-i686.cmake" \
    -Dvarnovp_DIR="$pkg/lib/cmake/varnovp" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$unpacked/cmake" >/dev/null
cp "$unpacked/cmake/make_floppy.exe" "$run/make_floppy_cmake.exe"

# The example's template tree and install directory on the prefix's C:, with this build's boot
# sector; the registry of the example's PC.
drive_c=$WINEPREFIX/drive_c
cp -r "$VARNO_ROOT/examples/pc/." "$drive_c/"
cp "$release/boot/bootsect-fat.dat" "$drive_c/ProgramData/Brelco/Varno/template/common/msdos/bootsect.dat"
wine regedit /S "$(wine winepath -w "$VARNO_ROOT/examples/machine.reg" | tr -d '\r')" >/dev/null 2>&1
cp "$VARNO_ROOT/examples/example.cfg" "$run/"
export MTOOLS_SKIP_CHECK=1
for exe in make_floppy_mingw make_floppy_lib make_floppy_cmake; do
    out=$(cd "$run" && TZ=UTC wine "$exe.exe" "$exe.img" example.cfg </dev/null 2>&1 | tr -d '\r' || true)
    [ "$out" = "wrote $exe.img" ] || { echo "FAIL: $exe: $out"; exit 1; }
    [ "$(stat -c %s "$run/$exe.img")" = 1474560 ] || { echo "FAIL: $exe.img is not 1,474,560 bytes"; exit 1; }
    fsck=$(PATH=$PATH:/usr/sbin:/sbin fsck.fat -n "$run/$exe.img" 2>&1) || { echo "FAIL: fsck.fat: $fsck"; exit 1; }
    if grep -qiE "mismatch|invalid|bad|free cluster|differ|lost|unused" <<<"$fsck"; then
        echo "FAIL: fsck.fat -n on $exe.img: $fsck"
        exit 1
    fi
    mdir -i "$run/$exe.img" -/ -b :: | grep -qix "::/AUTOEXEC.BAT" || { echo "FAIL: no AUTOEXEC.BAT in $exe.img"; exit 1; }
    out=$(cd "$run" && wine "$exe.exe" never.img "no such.cfg" </dev/null 2>&1 | tr -d '\r' || true)
    [ "$out" = "makeFloppyImage failed with code 32: no such.cfg" ] || { echo "FAIL: $exe: $out"; exit 1; }
    echo "ok - $exe.exe: the example's floppy (fsck.fat -n silent), and code 32 with its text for a missing file"
done
# The command as it ships, beside the DLL it loads, against the Linux command.
if [ -n "${VARNO_LINUX_VARNOVP:-}" ]; then
    VARNO_BINARY_DIR=$unpacked VARNO_SOURCE_DIR=$VARNO_ROOT VARNO_WINDOWS_VARNOVP=$pkg/bin/varnovp.exe \
        bash tests/windows/command_wine.test.sh || { echo "FAIL: varnovp.exe of the package"; exit 1; }
else
    echo "skip: no Linux varnovp (build/release) to compare the package's varnovp.exe with"
fi
echo "== the Windows package: all checks passed"
[ "$status" -eq 0 ] || echo "== the Windows test suite failed"
exit "$status"
