#!/usr/bin/env bash
# make install's recipe into a folder of its own: the board runs from where it was put, its
# manual page is where man looks, and the example builds from its installed copy's files.
set -euo pipefail
board=$1 page=$2
root=$(cd "$(dirname "$0")/.." && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/install.XXXXXX")
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/install.sh" "$board" "$page" /opt/efi-board "$work/root" >/dev/null
prefix=$work/root/opt/efi-board
"$prefix/bin/efi-board" --help >"$work/help"
grep -q '^Usage: efi-board' "$work/help" ||
  { echo "the installed efi-board does not answer --help" >&2; exit 1; }
cmp "$page" "$prefix/share/man/man1/efi-board.1"
for file in HelloDriver.c Makefile; do
  cmp "$root/examples/gnu-efi-driver/$file" "$prefix/share/doc/efi-board/examples/gnu-efi-driver/$file"
done
# A relative PREFIX would install under whatever folder make runs in: refused.
if bash "$root/scripts/install.sh" "$board" "$page" relative/prefix "$work/root" 2>/dev/null; then
  echo "install.sh took a relative PREFIX" >&2
  exit 1
fi
echo "installed and ran from $prefix"
