#!/usr/bin/env bash
# Writes the manual page varnovp.1 (roff) from the command's own help texts: `varnovp --help`
# for the synopsis and the list, `varnovp SUBCOMMAND --help` for each subcommand's section,
# `varnovp codes` for the exit status. Usage: make-manpage.sh VARNOVP OUTPUT [VERSION]
set -euo pipefail
V=$1 OUT=$2 VERSION=${3:-}
export LC_ALL=C.UTF-8
[ -n "$VERSION" ] || VERSION=$("$V" --version | sed 's/^varnovp //')

# Text to roff: backslashes doubled, lines starting with . or ' protected, option lines as
# tagged paragraphs.
roff() {
    sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'
}
body() {
    # Paragraphs stay paragraphs; indented option lines ("  -x, --long  text", already escaped
    # by roff) become .TP items, their indented continuation lines the item's text.
    awk '
        /^$/ { print ".PP"; next }
        /^  +\\-/ {
            line = $0; sub(/^ +/, "", line)
            split(line, parts, /  +/)
            printf ".TP\n.B %s\n", parts[1]
            rest = line; sub(/^[^ ]+( [^ ]+)*  +/, "", rest)
            if (rest != line) print rest
            next
        }
        /^   +/ { line = $0; sub(/^ +/, "", line); print line; next }
        { print }
    '
}

{
    printf '.TH VARNOVP 1 "" "varnovp %s" "User Commands"\n' "$VERSION"
    printf '.SH NAME\nvarnovp \\- prepare PCs to boot a DOS imaging environment, and work on FAT images\n'
    printf '.SH SYNOPSIS\n.B varnovp\n[\\fB\\-\\-machine\\fR \\fIFILE\\fR] [\\fB\\-\\-quiet\\fR] \\fISUBCOMMAND\\fR [\\fIARGUMENTS\\fR...]\n'
    printf '.br\n.B varnovp\n\\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n'
    printf '.SH DESCRIPTION\n'
    "$V" --help | sed -n '/^Prepares/,/^$/p' | roff | body
    printf '.SH OPTIONS\n'
    "$V" --help | sed -n '/^options:/,/^$/{/^options:/d;p}' | roff | body
    printf '.SH SUBCOMMANDS\n'
    for s in $("$V" --help | sed -n '/^subcommands:/,/^$/p' | awk 'NF > 1 { print $1 }'); do
        synopsis=$("$V" "$s" --help | head -1 | sed 's/^usage: varnovp \[--machine FILE\] //')
        printf '.SS %s\n' "$(printf '%s' "$synopsis" | roff)"
        "$V" "$s" --help | tail -n +3 | roff | body
    done
    printf '.SH EXIT STATUS\n'
    "$V" codes | roff | sed 's/^\( *[0-9][0-9]*\)  /.TP\n.B \1\n/' | body
    printf '.SH ENVIRONMENT\n.TP\n.B VARNO_MACHINE\nthe machine file to use when \\fB\\-\\-machine\\fR is not given.\n'
    printf '.TP\n.B LC_ALL, LC_CTYPE, LANG\nthe locale whose encoding names are read and printed in.\n'
    printf '.SH SEE ALSO\n.BR mtools (1),\n.BR fsck.fat (8),\n.BR sfdisk (8)\n'
} >"$OUT"
