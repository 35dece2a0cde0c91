#!/usr/bin/env bash
# Installs what the build and the tests need, builds the plain and the sanitizer configurations,
# runs every test in both, then the Windows build under Wine. Fails on any failure.
source "$(dirname "$0")/lib.sh"
cd "$VARNO_ROOT"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

configure_and_build build/release -DVARNO_TESTS=ON -DVARNO_WERROR=ON -DVARNO_SANITIZE=OFF
configure_and_build build/sanitize -DVARNO_TESTS=ON -DVARNO_WERROR=ON -DVARNO_SANITIZE=ON

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for dir in build/release build/sanitize; do
    echo "== tests: $dir"
    run_ctest "$dir" -j "$VARNO_JOBS" || status=1
done

if [ -x scripts/test-windows.sh ] && [ "${VARNO_SKIP_WINDOWS:-0}" != 1 ]; then
    echo "== tests: Windows build under Wine"
    scripts/test-windows.sh || status=1
fi

if [ $status -ne 0 ]; then
    echo "== FAILED"
else
    echo "== all tests passed"
fi
exit $status
