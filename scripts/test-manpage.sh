#!/usr/bin/env bash
# efi-board(1) as made from the board's option and exit-status tables: it renders without a
# groff warning, has the sections a manual page has, names every option that --help lists, and
# its EXIT STATUS is the table docs/command-line.md gives.
# usage: test-manpage.sh BOARD MANPAGE COMMAND-LINE.md
set -euo pipefail
board=$1 page=$2 doc=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/manpage.XXXXXX")
trap 'rm -rf "$work"' EXIT

groff -man -Tutf8 -ww -z "$page" 2>"$work/warnings"
if [ -s "$work/warnings" ]; then
  echo "groff warns about $page:" >&2
  cat "$work/warnings" >&2
  exit 1
fi
# man(1) itself renders it, as a reader's man -l would, without a warning.
MANWIDTH=80 man -l "$page" >"$work/rendered" 2>"$work/warnings"
if [ -s "$work/warnings" ] || ! grep -q '^EXIT STATUS' "$work/rendered"; then
  echo "man -l $page does not render it cleanly:" >&2
  cat "$work/warnings" >&2
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' ENVIRONMENT EXAMPLES; do
  grep -qx "\.SH $section" "$page" || { echo "no $section section in $page" >&2; exit 1; }
done
"$board" --help >"$work/help"
grep -oE '^  (-h, )?--[a-z0-9-]+' "$work/help" | sed 's/^  \(-h, \)\?//' | sort -u >"$work/options"
[ -s "$work/options" ] || { echo "--help lists no options" >&2; exit 1; }
missing=0
while read -r option; do
  # groff source writes a hyphen as \- in option names.
  grep -qF -- "${option//-/\\-}" "$page" || { echo "$page lacks $option" >&2; missing=1; }
done <"$work/options"
[ "$missing" -eq 0 ]
# EXIT STATUS: ".TP", ".B CODE", the meaning; the document's table: "| CODE | meaning |".
sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' "$page" |
  awk '/^\.B /{code=$2; next} code!=""{print "| " code " | " $0 " |"; code=""}' |
  sed 's/\\-/-/g; s/\\e/\\/g' >"$work/statuses"
[ -s "$work/statuses" ] || { echo "$page gives no exit status" >&2; exit 1; }
grep -E '^\| [0-9]+ \| ' "$doc" >"$work/documented" || true
if ! diff -u "$work/statuses" "$work/documented" >&2; then
  echo "the exit statuses of $doc (+) are not the board's (-)" >&2
  exit 1
fi
echo "efi-board(1): $(wc -l <"$work/options") options, $(wc -l <"$work/statuses") exit statuses, every section"
