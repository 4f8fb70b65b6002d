#!/usr/bin/env bash
# efi-board(1) as made from the board's --help: it renders without a groff warning, has the
# sections a manual page has, and names every option that --help lists.
set -euo pipefail
board=$1 page=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/manpage.XXXXXX")
trap 'rm -rf "$work"' EXIT

groff -man -Tutf8 -ww -z "$page" 2>"$work/warnings"
if [ -s "$work/warnings" ]; then
  echo "groff warns about $page:" >&2
  cat "$work/warnings" >&2
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' ENVIRONMENT EXAMPLES; do
  grep -qx "\.SH $section" "$page" || { echo "no $section section in $page" >&2; exit 1; }
done
"$board" --help >"$work/help"
grep -oE '^  --[a-z0-9-]+' "$work/help" | sed 's/^  //' | sort -u >"$work/options"
[ -s "$work/options" ] || { echo "--help lists no options" >&2; exit 1; }
missing=0
while read -r option; do
  # groff source writes a hyphen as \- in option names.
  grep -qF -- "${option//-/\\-}" "$page" || { echo "$page lacks $option" >&2; missing=1; }
done <"$work/options"
[ "$missing" -eq 0 ]
echo "efi-board(1): $(wc -l <"$work/options") options, every section"
