#!/usr/bin/env bash
# The DLL's export table, read with objdump, holds exactly the names of the module-definition file
# and of the public header, all undecorated and all among the library's sixteen exports; and the
# DLL needs no DLL of the compiler's runtime.
set -euo pipefail
: "${VARNO_BINARY_DIR:?}" "${VARNO_SOURCE_DIR:?}"
OBJDUMP=${VARNO_OBJDUMP:-i686-w64-mingw32-objdump}
dll=$VARNO_BINARY_DIR/VARNOVP.DLL
def=$VARNO_SOURCE_DIR/src/service/varnovp.def
header=$VARNO_SOURCE_DIR/include/varnovp.h

sixteen="makeVirtualPartition makeFloppyImage getErrorString copyFileToVarnoBootPartition
constructVirtualPartition constructVirtualPartition1 extractLogFilesFromVirtualPartition
stringToAttributeString detectDynamicDisk defragDefaultVirtualPartition defragVirtualPartition
findFreeSlot readBootDriveMBR writeBootDriveMBR modifyMBR ReturnBootDriveBuffer"

fail() { echo "FAIL: $*"; exit 1; }
sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort; }

[ -f "$dll" ] || fail "no $dll"

# "[   0] name" lines of the export name table
dll_names=$("$OBJDUMP" -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort)

def_names=$(sed -n '/^[[:space:]]*EXPORTS/,$p' "$def" | sed '1d;s/;.*//' |
    sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | LC_ALL=C sort)

header_names=""
if [ -f "$header" ]; then
    # The header's declarations, comments left out: one of the sixteen names followed by "(".
    code=$(sed 's://.*$::' "$header" | tr '\n' ' ' | sed 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/: :g')
    for n in $sixteen; do
        if grep -Eq "(^|[^A-Za-z0-9_])$n[[:space:]]*\(" <<<"$code"; then
            header_names="$header_names $n"
        fi
    done
fi
header_names=$(sorted <<<"$header_names")

echo "exports in the DLL:    $(echo $dll_names)"
echo "exports in the .def:   $(echo $def_names)"
echo "declared in varnovp.h: $(echo $header_names)"

for n in $dll_names; do
    case "$n" in
        *@*|_*) fail "decorated export name \"$n\"" ;;
    esac
    grep -qx "$n" <<<"$(sorted <<<"$sixteen")" || fail "\"$n\" is not one of the sixteen exports"
done
[ "$dll_names" = "$def_names" ] || fail "the DLL's export table differs from $def"
[ "$dll_names" = "$header_names" ] || fail "the DLL's export table differs from the declarations in $header"

# Linked statically: the DLL imports the system's DLLs only, none of the compiler's runtime.
imports=$("$OBJDUMP" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
echo "imports: $(echo $imports)"
for i in $imports; do
    case "$i" in
        lib*.dll|LIB*.DLL) fail "the DLL imports the runtime library $i" ;;
    esac
done

total=$(wc -w <<<"$dll_names")
if [ "$total" -eq 16 ]; then
    echo "all sixteen exports present, undecorated"
else
    echo "$total of the sixteen exports present so far, undecorated"
fi
