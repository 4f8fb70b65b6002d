#!/usr/bin/env bash
# gdb-multiarch in batch mode against the board running the real image: connect at the entry,
# step, break at a source line, catch a device register write with a watchpoint, continue to the
# end; and a problem (the instruction budget) stopping in the debugger with a signal.
# usage: test-gdb.sh EFI-BOARD IMAGE DEBUG-COPY
set -euo pipefail
board=$1 image=$2 debug=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/gdb-test-XXXXXX")
board_pid=
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "gdb test: $*" >&2; exit 1; }

# Starts the board with --gdb 0 (the kernel picks a free port) and sets port from its stderr.
start_board() {
  : >"$work/stderr" # there before the board's own redirection, which the loop below may outrun
  "$board" --gdb 0 "$@" "$image" >"$work/report" 2>"$work/stderr" &
  board_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^efi-board: waiting for gdb on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stderr")
    # The board prints the gdb command line after it listens: wait for both lines.
    [ -n "$port" ] && grep -q "symbol-file -o" "$work/stderr" && return 0
    sleep 0.1
  done
  fail "the board never listened: $(cat "$work/stderr")"
}

# gdb with the symbols at the load base: offset = 0x200000000 (default base) - 0x140000000.
run_gdb() {
  local args=(-nx -batch -ex 'set architecture aarch64' -ex "target remote 127.0.0.1:$port"
    -ex "symbol-file -o 0xc0000000 $debug")
  for command in "$@"; do args+=(-ex "$command"); done
  timeout 60 gdb-multiarch "${args[@]}" >"$work/gdb" 2>&1 || fail "gdb: $(cat "$work/gdb")"
}

# Sets status to the board's exit status.
board_exit() {
  status=0
  wait "$board_pid" || status=$?
  board_pid=
}

expect() { grep -Eq "$1" "$work/gdb" || fail "expected /$1/ in gdb's output:
$(cat "$work/gdb")"; }

start_board
grep -q "symbol-file -o 0xc0000000" "$work/stderr" || fail "no gdb command line: $(cat "$work/stderr")"
run_gdb 'printf "pc=%#lx\n", $pc' stepi 'printf "pc=%#lx\n", $pc' \
  'break core/DriverEntry.cpp:22' 'watch *(unsigned int *)0x032300A8' continue \
  'printf "after=%#x\n", *(unsigned int *)0x032300A8' continue 'printf "pc=%#lx\n", $pc' \
  delete continue
# The entry: load base 0x200000000 + entry RVA 0x1000; one instruction further on after stepi.
expect '^pc=0x200001000$'
expect '^pc=0x200001004$'
# gdb puts a breakpoint on line 22 at the first instruction of the statement it starts.
expect '^Breakpoint 1 at 0x2000011[0-9a-f]+: file \./core/DriverEntry\.cpp, line 2[23]\.$'
# The first controller's first vendor register: 0xA8 of 0x03230000 is written 0xA003FFFE.
expect '^Hardware watchpoint 2: \*\(unsigned int \*\)0x032300A8$'
expect '^New value = 2684616702$'
expect '^after=0xa003fffe$'
expect '^Breakpoint 1, DriverEntry'
expect 'exited normally'
board_exit
[ "$status" = 0 ] || fail "board exit status after a clean run"
grep -q '^Problems  none$' "$work/report" || fail "report: $(cat "$work/report")"
grep -q '^SATA      controller' "$work/report" || fail "no report"

# A 100-instruction budget runs out inside the first publication: SIGXCPU at the pc the report
# names, then the board ends as it would without gdb (exit 1, the problem reported).
start_board --budget 100
run_gdb continue 'printf "pc=%#lx\n", $pc' continue
expect 'Program received signal SIGXCPU'
pc=$(sed -n 's/^pc=\(0x[0-9a-f]*\)$/\1/p' "$work/gdb")
expect 'exited with code 01'
board_exit
[ "$status" = 1 ] || fail "board exit status after the budget"
grep -qi "budget of 100 at pc $pc" "$work/report" || fail "report names another pc than $pc"
echo "gdb test: entry, step, source-line breakpoint, device watchpoint, end of run, budget stop"
