#!/usr/bin/env bash
# include/varnovp.h compiles without a warning in every language mode a front end may use (C89,
# C99, C11, C++98, C++17), with gcc, clang and MinGW-w64; and on Windows its explicit __cdecl holds
# where a compiler's default convention is another (-mrtd makes it the callee-pops one): the
# exports keep the caller-pops convention (header_use.c takes a __cdecl pointer to one) and the
# plain names the DLL exports.
set -uo pipefail
: "${VARNO_SOURCE_DIR:?}"
include=$VARNO_SOURCE_DIR/include
use=$VARNO_SOURCE_DIR/tests/package/header_use.c
work=$(mktemp -d "${TMPDIR:-/tmp}/varno-header.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
missing=()
checked=0
strict=(-pedantic-errors -Wall -Wextra -Werror)

# compile COMPILER LANGUAGE STANDARD [options...]
compile() {
    local cc=$1 lang=$2 std=$3
    shift 3
    if ! command -v "$cc" >/dev/null; then
        missing+=("$cc")
        return
    fi
    if "$cc" -x "$lang" "-std=$std" "${strict[@]}" "$@" -I"$include" -c "$use" -o "$work/use.o" 2>"$work/err"; then
        echo "ok - $cc -std=$std $*"
        checked=$((checked + 1))
    else
        echo "FAIL - $cc -std=$std $*"
        sed 's/^/    /' "$work/err"
        failures=$((failures + 1))
    fi
}

for cc in gcc clang i686-w64-mingw32-gcc; do
    for std in c89 c99 c11; do compile "$cc" c "$std"; done
done
for cxx in g++ clang++ i686-w64-mingw32-g++; do
    for std in c++98 c++17; do compile "$cxx" c++ "$std"; done
done

# Windows: with the callee-pops default the declarations still give the caller-pops convention and
# the plain names ("_name" in an object file, never "_name@N").
mingw=i686-w64-mingw32-gcc
if command -v "$mingw" >/dev/null && command -v i686-w64-mingw32-nm >/dev/null; then
    compile "$mingw" c c89 -mrtd
    if [ -f "$work/use.o" ]; then
        undefined=$(i686-w64-mingw32-nm -u "$work/use.o" | awk '{ print $NF }')
        if grep -q '@' <<<"$undefined"; then
            echo "FAIL - decorated names with -mrtd: $(grep '@' <<<"$undefined" | tr '\n' ' ')"
            failures=$((failures + 1))
        elif ! grep -qx '_getErrorString' <<<"$undefined"; then
            echo "FAIL - no plain _getErrorString among: $(echo $undefined)"
            failures=$((failures + 1))
        else
            echo "ok - undecorated __cdecl names with -mrtd"
        fi
    fi
else
    missing+=(i686-w64-mingw32-nm)
fi

echo "$checked compilations passed, $failures failed"
[ "$failures" -eq 0 ] || exit 1
if [ ${#missing[@]} -gt 0 ]; then
    echo "not installed: ${missing[*]}"
    exit 77
fi
