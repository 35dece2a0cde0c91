#!/usr/bin/env bash
# The manual page made from the help texts renders without warnings and has every subcommand;
# the bash completion offers the subcommands, their options and the paths inside an image.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8
need groff
cd "$WORK"

bash "$VARNO_SOURCE_DIR/docs/make-manpage.sh" "$V" varnovp.1 9.9.9
warnings=$(groff -man -Tutf8 -ww -z varnovp.1 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
text=$(groff -man -Tutf8 varnovp.1 2>/dev/null | col -b)
grep -q "varnovp 9.9.9" <<<"$text" || fail "the version is not in the page"
for s in $("$V" --help | sed -n '/^subcommands:/,/^$/p' | awk 'NF > 1 { print $1 }'); do
    grep -q "^   $s\\b" <<<"$text" || fail "subcommand $s has no section"
done
grep -q "^       64" <<<"$text" || fail "the usage status 64 is not listed"

# The completion, with the bash-completion package where it is installed and without it.
mkdir bin && ln -s "$V" bin/varnovp
printf x >x.exe && "$V" mkfs f.img >/dev/null && "$V" copy f.img x.exe ::/TOOLS/VARNO.EXE
complete_line() {
    local with=$1
    shift
    PATH=$WORK/bin:$PATH bash -c '
        with=$1 script=$2; shift 2
        [ "$with" = yes ] && source /usr/share/bash-completion/bash_completion
        source "$script"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _varnovp varnovp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$with" "$VARNO_SOURCE_DIR/docs/varnovp.bash-completion" "$@"
}
modes=(no)
[ -f /usr/share/bash-completion/bash_completion ] && modes+=(yes)
# Each answer is taken whole before it is searched: grep -q leaving early would end the
# completion with SIGPIPE, which pipefail reports as a failure.
for with in "${modes[@]}"; do
    got=$(complete_line $with varnovp at)
    grep -qx attrib <<<"$got" || fail "($with) completion of 'at': $(tr '\n' ' ' <<<"$got")"
    got=$(complete_line $with varnovp ls --r)
    grep -qx -- --recursive <<<"$got" || fail "($with) completion of ls --r"
    got=$(complete_line $with varnovp ls f.img ::/TO)
    grep -q "TOOLS" <<<"$got" || fail "($with) completion of ::/TO: $(tr '\n' ' ' <<<"$got")"
done

finish "manual page and completion checks passed"
