#!/usr/bin/env bash
# The README's steps for a driver of one's own: a copy of examples/gnu-efi-driver, built with its
# Makefile's defaults and with SOURCE= for a second source, in a folder of the test's own; each
# result must be a PE32+ AArch64 boot-service driver that BOARD boots with --protection off (exit
# 0, its greeting in the report's Console section), and make clean must leave only the sources.
#
# usage: test-gnuefi-example.sh BOARD
set -euo pipefail
board=$(realpath "${1:?usage: test-gnuefi-example.sh BOARD}")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/gnuefi-example-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Little-endian field of WIDTH bytes at OFFSET of FILE, as a decimal number.
field() { # FILE OFFSET WIDTH
  od -An -t u"$3" -j "$2" -N "$3" "$1" | tr -d ' '
}

# PE/COFF 3.2-3.4: e_lfanew at 0x3C; Machine after the 4-byte signature; Magic and Subsystem at
# 0 and 68 in the optional header, 24 bytes after the signature.
check_driver() { # FILE
  [ -f "$1" ] || fail "$1 was not built"
  local pe
  pe=$(field "$1" 60 4)
  [ "$(field "$1" "$((pe + 4))" 2)" = $((0xAA64)) ] || fail "$1: Machine is not AArch64 (0xAA64)"
  [ "$(field "$1" "$((pe + 24))" 2)" = $((0x20B)) ] || fail "$1: not PE32+ (Magic 0x20B)"
  [ "$(field "$1" "$((pe + 24 + 68))" 2)" = 11 ] || fail "$1: Subsystem is not 11"
}

cp -r "$root/examples/gnu-efi-driver" "$work/mydriver"
cd "$work/mydriver"
make -s >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make in a copy of the example"; }
check_driver HelloDriver.efi
status=0
"$board" --protection off HelloDriver.efi >"$work/boot.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/boot.log"; fail "efi-board --protection off HelloDriver.efi exited $status"; }
grep -q '^ *| Hello from a gnu-efi driver$' "$work/boot.log" ||
  { cat "$work/boot.log"; fail "the report's Console section has no greeting"; }

# A second source by SOURCE=, as a user starts a driver of their own.
cp HelloDriver.c MyDriver.c
make -s SOURCE=MyDriver.c >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make SOURCE=MyDriver.c"; }
check_driver MyDriver.efi

make -s clean
make -s SOURCE=MyDriver.c clean
left=$(ls | sort | tr '\n' ' ')
[ "$left" = "HelloDriver.c Makefile MyDriver.c " ] || fail "make clean left: $left"
