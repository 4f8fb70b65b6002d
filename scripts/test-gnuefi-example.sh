#!/usr/bin/env bash
# The README's steps for a driver of one's own: a copy of examples/gnu-efi-driver, built with its
# Makefile's defaults and with SOURCE= for a second source, in a folder of the test's own; each
# result must be a PE32+ AArch64 boot-service driver that BOARD boots with --protection off (exit
# 0, its greeting in the report's Console section); the ELF beside it carries DWARF, which the
# board's trace names source lines from; a change of flags rebuilds; make debug starts the board
# for gdb with that ELF; and make clean must leave only the sources.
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

# -g: HelloDriver.so carries the line table, and the board takes it from beside the image.
aarch64-linux-gnu-readelf -S HelloDriver.so | grep -q '\.debug_line' || fail "HelloDriver.so has no DWARF"
"$board" --protection off --trace HelloDriver.efi >"$work/boot.log" 2>&1 || true
grep -q 'call ConOut.OutputString(.* Say .*HelloDriver\.c:[0-9]*)' "$work/boot.log" ||
  { cat "$work/boot.log"; fail "the trace names no source line from HelloDriver.so"; }

# Flags are part of the build: a new SUBSYSTEM relinks (10, an application, in the header crt0
# writes), a compile flag recompiles (a missing forced include fails the build).
make -s SUBSYSTEM=0xa >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make SUBSYSTEM=0xa"; }
pe=$(field HelloDriver.efi 60 4)
[ "$(field HelloDriver.efi "$((pe + 24 + 68))" 2)" = 10 ] || fail "SUBSYSTEM=0xa did not relink"
if make -s EXTRA_CFLAGS='-include no-such-header.h' >"$work/make.log" 2>&1; then
  fail "a new EXTRA_CFLAGS did not recompile"
fi
make -s >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make with the defaults again"; }
check_driver HelloDriver.efi

# make debug: the board waits for gdb and names the ELF in its connect line; ended once it has
# said it, or after 200 looks.
make -s debug EFI_BOARD="$board" GDB_PORT=0 >"$work/debug.log" 2>&1 &
debug=$!
for _ in $(seq 200); do
  grep -q 'connect with' "$work/debug.log" && break
  sleep 0.05
done
pkill -P "$debug" || true
wait "$debug" || true
grep -q "symbol-file -o 0x200000000 HelloDriver.so'" "$work/debug.log" ||
  { cat "$work/debug.log"; fail "make debug: no gdb line with HelloDriver.so"; }

# A second source by SOURCE=, as a user starts a driver of their own.
cp HelloDriver.c MyDriver.c
make -s SOURCE=MyDriver.c >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make SOURCE=MyDriver.c"; }
check_driver MyDriver.efi

make -s clean
make -s SOURCE=MyDriver.c clean
left=$(ls | sort | tr '\n' ' ')
[ "$left" = "HelloDriver.c Makefile MyDriver.c " ] || fail "make clean left: $left"
