#!/usr/bin/env bash
# Installs the board: efi-board (the optimised build), its manual page and the gnu-efi example.
# usage: install.sh BOARD MANPAGE PREFIX [DESTDIR]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: install.sh BOARD MANPAGE PREFIX [DESTDIR]" >&2; exit 2; }
board=$1 page=$2 prefix=$3 destdir=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd -P)
case $prefix in
/*) ;;
*) echo "install.sh: PREFIX must be an absolute path, not '$prefix'" >&2; exit 2 ;;
esac
target=$destdir$prefix
install -D -m 755 "$board" "$target/bin/efi-board"
install -D -m 644 "$page" "$target/share/man/man1/efi-board.1"
example=$target/share/doc/efi-board/examples/gnu-efi-driver
install -d "$example"
install -m 644 "$root"/examples/gnu-efi-driver/* "$example/"
echo "installed efi-board, efi-board(1) and the example under $target"
