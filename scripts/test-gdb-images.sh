#!/usr/bin/env bash
# gdb-multiarch in batch mode against the board running two gnu-efi drivers, each with its ELF
# beside it: the connect line loads each ELF at its image's base (the first at the load base,
# the second one room of 1 MiB above it), and with exactly those commands a breakpoint by file
# and line stops in each image at its own source line, and the fault of the second stops there.
# An image that an earlier one's LoadImage pushed to another room is said to lie there, with the
# command that loads its symbols there.
# usage: test-gdb-images.sh EFI-BOARD GNUEFI-DIR IMAGE-PARENT
set -euo pipefail
board=$1 gnuefi=$2 parent=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/gdb-images-XXXXXX")
board_pid=
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "gdb images test: $*" >&2; exit 1; }

for name in gnuefi-double-free gnuefi-faults-freed; do
  cp "$gnuefi/$name.efi" "$gnuefi/$name.so" "$work/"
done
first=$work/gnuefi-double-free.so second=$work/gnuefi-faults-freed.so

# Starts the board with --gdb 0 and the images given; sets port from what it says.
start_board() {
  : >"$work/stderr"
  "$board" --protection off --gdb 0 "$@" >"$work/report" 2>"$work/stderr" &
  board_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^efi-board: waiting for gdb on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stderr")
    [ -n "$port" ] && grep -q "connect with" "$work/stderr" && return 0
    sleep 0.1
  done
  fail "the board never listened: $(cat "$work/stderr")"
}

start_board "$work/gnuefi-double-free.efi" "$work/gnuefi-faults-freed.efi"
# Both images are gnu-efi's (ImageBase 0): the offsets are their bases.
line=$(grep "connect with" "$work/stderr")
case $line in
*"-ex 'symbol-file -o 0x200000000 $first' -ex 'add-symbol-file -o 0x200100000 $second'") ;;
*) fail "connect line: $line" ;;
esac

timeout 60 gdb-multiarch -nx -batch -ex 'set architecture aarch64' \
  -ex "target remote 127.0.0.1:$port" -ex "symbol-file -o 0x200000000 $first" \
  -ex "add-symbol-file -o 0x200100000 $second" \
  -ex 'break DoubleFree.c:23' -ex 'break Faults.c:77' -ex continue -ex continue -ex continue \
  -ex 'info line *$pc' -ex kill >"$work/gdb" 2>&1 || fail "gdb: $(cat "$work/gdb")"
expect() { grep -Eq "$1" "$work/gdb" || fail "expected /$1/ in gdb's output:
$(cat "$work/gdb")"; }
expect '^Breakpoint 1, efi_main \(.*\) at .*/DoubleFree\.c:23$'
expect '^Breakpoint 2, efi_main \(.*\) at .*/Faults\.c:77$'
# The write after FreePool: the board stops the program at the store (SIGSEGV).
expect 'Program received signal SIGSEGV'
expect '^Line 78 of ".*/Faults\.c" starts at address 0x2001'
status=0
wait "$board_pid" || status=$?
board_pid=
# The fault ended the boot where it stopped: the kill after it ends nothing more (exit 1, the
# driver misbehaved), and the report names both problems at their lines.
[ "$status" = 1 ] || fail "board exit status $status after the fault: $(cat "$work/report")"
grep -q "^Problems  double FreePool .*DoubleFree\.c:23\]$" "$work/report" ||
  fail "report: $(cat "$work/report")"
grep -q "in freed pool memory .*Faults\.c:78\]$" "$work/report" || fail "report: $(cat "$work/report")"

# image-parent.efi loads its children into the rooms above its own (six of them), so the second
# image lands at 0x200700000, not in the room the connect line gave it.
start_board "$parent" "$work/gnuefi-double-free.efi"
timeout 60 gdb-multiarch -nx -batch -ex 'set architecture aarch64' \
  -ex "target remote 127.0.0.1:$port" -ex continue >"$work/gdb" 2>&1 || fail "gdb: $(cat "$work/gdb")"
status=0
wait "$board_pid" || status=$?
board_pid=
[ "$status" = 1 ] || fail "board exit status $status: $(cat "$work/report")"
grep -q "^efi-board: gnuefi-double-free\.efi is laid out at 0x200700000, not at 0x200100000 as the connect line has it: in gdb, add-symbol-file -o 0x200700000 $first$" \
  "$work/stderr" || fail "no word of the other room: $(cat "$work/stderr")"
