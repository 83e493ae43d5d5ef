#!/usr/bin/env bash
# Writes the manual page zarn-desk(1) from the program's own --help text, so the two never
# differ. Usage: make-manpage.sh path/to/zarn-desk > zarn-desk.1
set -euo pipefail
binary="$1"
version="$("$binary" --version | awk '{print $2}')"
help="$("$binary" --help)"
# roff: a backslash is written \e, and a line starting with "." or "'" would be a request.
escape() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }
synopsis="$(printf '%s\n' "$help" | sed -n '1s/^Usage: //p')"
description="$(printf '%s\n' "$help" | sed -n '2,/^$/p' | sed '/^$/d')"
rest="$(printf '%s\n' "$help" | sed -n '/^Options:/,$p')"
cat <<ROFF
.TH ZARN-DESK 1 "" "zarn-desk $version" "User Commands"
.SH NAME
zarn-desk \- Zarn Vezu, a desktop AI assistant
.SH SYNOPSIS
.B zarn-desk
$(printf '%s\n' "${synopsis#zarn-desk }" | escape)
.SH DESCRIPTION
$(printf '%s\n' "$description" | escape)
.SH OPTIONS
.nf
$(printf '%s\n' "$rest" | sed '1d' | escape)
.fi
ROFF
