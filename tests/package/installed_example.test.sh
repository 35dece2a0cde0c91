#!/usr/bin/env bash
# The library as an integrator takes it: installed into a fresh prefix (`cmake --install`), and the
# .deb CPack makes, unpacked with `dpkg -x`. Against each, examples/c/ is built through
# find_package(varnovp) and through pkg-config, and run on an emulated PC: the floppy of the
# bundled example is written (judged by fsck.fat and mtools), and a missing configuration file
# gives its result code and the library's last-error text.
set -uo pipefail
: "${VARNO_BINARY_DIR:?}" "${VARNO_SOURCE_DIR:?}"
PATH=$PATH:/usr/sbin:/sbin
for tool in pkg-config cpack dpkg-deb fsck.fat mdir cc readelf; do
    command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/varno-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
ok() { echo "ok - $*"; }
bad() { echo "FAIL - $*"; failures=$((failures + 1)); }

# The example's PC with a template tree of its own: drive C: a copy of examples/pc with this
# build's boot sector, drive D: the directory the images go to.
pc=$work/pc
mkdir -p "$pc/d"
cp -r "$VARNO_SOURCE_DIR/examples/pc" "$pc/c"
cp "$VARNO_BINARY_DIR/boot/bootsect-fat.dat" "$pc/c/ProgramData/Brelco/Varno/template/common/msdos/bootsect.dat"
cp "$VARNO_SOURCE_DIR/examples/example.cfg" "$pc/d/"
cp "$VARNO_SOURCE_DIR/examples/machine.reg" "$pc/"
sed -e 's/^path = pc$/path = c/' -e 's/^path = \.\.$/path = d/' "$VARNO_SOURCE_DIR/examples/machine.ini" >"$pc/machine.ini"

# A library built with the sanitizers needs a program built with them too (their runtime must
# load first).
sanitize=()
if readelf -d "$VARNO_BINARY_DIR/libvarnovp.so" | grep -q 'NEEDED.*libasan'; then
    sanitize=(-fsanitize=address,undefined)
fi

# check_prefix NAME PREFIX LIBDIR: what an integrator looks for is where it belongs.
check_prefix() {
    local name=$1 prefix=$2 libdir=$3
    local f
    for f in include/varnovp.h "$libdir/libvarnovp.so" "$libdir/cmake/varnovp/varnovpConfig.cmake" \
        "$libdir/cmake/varnovp/varnovpConfigVersion.cmake" "$libdir/pkgconfig/varnovp.pc" bin/varnovp \
        share/doc/varnovp/README.md share/doc/varnovp/examples/c/make_floppy.c share/man/man1/varnovp.1 \
        share/bash-completion/completions/varnovp; do
        [ -e "$prefix/$f" ] || bad "$name: no $f"
    done
    # The manual page carries the version the installed command prints.
    local version
    version=$("$prefix/bin/varnovp" --version 2>&1)
    if [ -n "$version" ] && grep -q "^\.TH VARNOVP 1 .*\"$version\"" "$prefix/share/man/man1/varnovp.1" 2>/dev/null; then
        ok "$name: man page of $version"
    else
        bad "$name: the man page is not that of \"$version\""
    fi
    local soname
    soname=$(readelf -d "$prefix/$libdir/libvarnovp.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    case "$soname" in
        libvarnovp.so.[0-9]*) [ -f "$prefix/$libdir/$soname" ] && ok "$name: SONAME $soname" ||
            bad "$name: SONAME $soname is not installed" ;;
        *) bad "$name: SONAME \"$soname\" is not versioned" ;;
    esac
}

# run_example NAME PROGRAM LIBDIR
run_example() {
    local name=$1 program=$2 libdir=$3
    local out image=$pc/d/$name.img
    out=$(cd "$pc" && VARNO_MACHINE=$pc/machine.ini LD_LIBRARY_PATH=$libdir TZ=UTC \
        "$program" "D:\\$name.img" 'D:\example.cfg' 2>&1)
    if [ $? -ne 0 ]; then
        bad "$name: make_floppy of the example: $out"
        return
    fi
    local size fsck listing
    size=$(stat -c %s "$image" 2>/dev/null || echo none)
    fsck=$(fsck.fat -n "$image" 2>&1)
    listing=$(MTOOLS_SKIP_CHECK=1 mdir -i "$image" -/ -b :: 2>&1)
    if [ "$size" = 1474560 ] && [ -z "$(grep -iE 'mismatch|invalid|bad|free cluster|differ|lost|unused' <<<"$fsck")" ] &&
        grep -qix '::/CONFIG.SYS' <<<"$listing" && grep -qix '::/AUTOEXEC.BAT' <<<"$listing"; then
        ok "$name: floppy of 1,474,560 bytes, fsck.fat -n silent, CONFIG.SYS and AUTOEXEC.BAT in it"
    else
        bad "$name: floppy of $size bytes; fsck: $fsck; listing: $listing"
    fi
    out=$(cd "$pc" && VARNO_MACHINE=$pc/machine.ini LD_LIBRARY_PATH=$libdir \
        "$program" 'D:\never.img' 'D:\no such.cfg' 2>&1)
    local status=$?
    if [ $status -eq 1 ] && [ "$out" = 'makeFloppyImage failed with code 32: D:\no such.cfg' ]; then
        ok "$name: a missing configuration gives 32 and its path as the error text"
    else
        bad "$name: a missing configuration gave status $status: $out"
    fi
}

# build_both NAME PREFIX LIBDIR: the example through find_package and through pkg-config.
build_both() {
    local name=$1 prefix=$2 libdir=$3
    if cmake -S "$VARNO_SOURCE_DIR/examples/c" -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic-errors -Werror ${sanitize[*]}" >"$work/log" 2>&1 &&
        cmake --build "$work/$name-cmake" >>"$work/log" 2>&1; then
        ok "$name: built with find_package(varnovp)"
        run_example "$name-cmake" "$work/$name-cmake/make_floppy" "$prefix/$libdir"
    else
        bad "$name: find_package build"
        sed 's/^/    /' "$work/log"
    fi
    local flags
    if flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs varnovp 2>&1) &&
        cc -std=c89 -pedantic-errors -Wall -Wextra -Werror "${sanitize[@]}" -o "$work/$name-pc" \
            "$VARNO_SOURCE_DIR/examples/c/make_floppy.c" $flags >"$work/log" 2>&1; then
        ok "$name: built with pkg-config ($flags)"
        run_example "$name-pkgconfig" "$work/$name-pc" "$prefix/$libdir"
    else
        bad "$name: pkg-config build ($flags)"
        sed 's/^/    /' "$work/log"
    fi
}

# 1. cmake --install into a fresh prefix.
prefix=$work/prefix
if cmake --install "$VARNO_BINARY_DIR" --prefix "$prefix" >"$work/log" 2>&1; then
    libdir=$(cd "$prefix" && dirname "$(find . -name 'libvarnovp.so' | head -1)" | sed 's|^\./||')
    check_prefix install "$prefix" "$libdir"
    build_both install "$prefix" "$libdir"
else
    bad "cmake --install"
    sed 's/^/    /' "$work/log"
fi

# 2. The .deb, unpacked into a clean root.
if (cd "$work" && cpack --config "$VARNO_BINARY_DIR/CPackConfig.cmake" -G DEB -B "$work/deb") >"$work/log" 2>&1 &&
    deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -1) && [ -n "$deb" ]; then
    info=$(dpkg-deb -f "$deb" Package Version Architecture)
    ok "cpack: $(basename "$deb") ($(echo $info))"
    dpkg -x "$deb" "$work/root"
    libdir=$(cd "$work/root/usr" && dirname "$(find . -name 'libvarnovp.so' | head -1)" | sed 's|^\./||')
    check_prefix deb "$work/root/usr" "$libdir"
    if readelf -S "$work/root/usr/$libdir/libvarnovp.so" | grep -q "\.symtab"; then
        bad "deb: the library is not stripped"
    fi
    build_both deb "$work/root/usr" "$libdir"
else
    bad "cpack -G DEB"
    sed 's/^/    /' "$work/log"
fi

[ "$failures" -eq 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
