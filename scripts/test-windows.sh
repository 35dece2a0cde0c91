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
if ! run_ctest "$dir" -j "$VARNO_JOBS"; then
    echo "== running the failed Windows tests once more, one at a time"
    run_ctest "$dir" --rerun-failed
fi
