#!/usr/bin/env bash
# gdb-multiarch in batch mode against the board running the real image: connect at the entry,
# step, break at a source line, catch a device register write with a watchpoint, continue to the
# end; a problem (the instruction budget) stopping in the debugger with a signal; breakpoints by
# function name and by the file and line of a register write, with plain names in bt; detach
# after a breakpoint; kill; a port in use; and a line of every register access in the line table.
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
# Every source line of the driver that calls a register primitive can take a breakpoint: the
# line table has code for it (the primitives' own instructions are filed under their caller).
root=$(cd "$(dirname "$0")/.." && pwd)
lines=()
while IFS=: read -r file line _; do
  lines+=(-ex "info line $file:$line")
done < <(cd "$root" && grep -nE '(ReadReg(32|64)|WriteReg32|SetRegBits32)\(' \
  core/*.cpp serial/*.cpp publication/*.cpp)
[ "${#lines[@]}" -ge 20 ] || fail "too few register lines found: ${#lines[@]}"
timeout 60 gdb-multiarch -nx -batch -ex 'set architecture aarch64' -ex "symbol-file $debug" \
  "${lines[@]}" >"$work/gdb" 2>&1 || fail "gdb: $(cat "$work/gdb")"
grep -Ei 'no code|no line|out of range|not defined' "$work/gdb" &&
  fail "a register line without code: $(cat "$work/gdb")"
with_code=$(sed -n 's/^Line \([0-9]*\) of "\([^"]*\)" starts at address 0x[0-9a-f]* <.*/\2:\1/p' \
  "$work/gdb" | sort -u | wc -l)
[ "$with_code" = $((${#lines[@]} / 2)) ] ||
  fail "$with_code of $((${#lines[@]} / 2)) register lines have code: $(cat "$work/gdb")"

# By name: InitializeSerialUart and ConfigureSataController as written in the source, bt naming
# both frames plainly. The first SATA stop is the first controller, before its first vendor
# register is written (0xA8 of 0x03230000 still 0); detach then lets the boot end as without gdb.
start_board
run_gdb 'break InitializeSerialUart' 'break ConfigureSataController' continue bt continue bt \
  'printf "a8=%#x\n", *(unsigned int *)0x032300A8' detach
expect '^Breakpoint 1 at 0x2000010[0-9a-f]+: file \./serial/SerialUart\.cpp, line 25\.$'
expect '^Breakpoint 1, InitializeSerialUart \(\) at \./serial/SerialUart\.cpp:25$'
expect '^#0  InitializeSerialUart \(\) at \./serial/SerialUart\.cpp:25$'
expect '^#1  DriverEntry \(ImageHandle=0x3fffff000, SystemTable=0x600000000\) at \./core/DriverEntry\.cpp:15$'
expect '^Breakpoint 2(\.[0-9]+)?, ConfigureSataController \(Base=52625408\) at \./core/SataController\.cpp:22$'
expect '^#0  ConfigureSataController \(Base=52625408\) at \./core/SataController\.cpp:22$'
expect '^#1  DriverEntry .* at \./core/DriverEntry\.cpp:22$'
expect '^a8=0$'
grep -q '?' <(grep -E '^#[0-9]' "$work/gdb") && fail "a decorated name in bt: $(cat "$work/gdb")"
board_exit
[ "$status" = 0 ] || fail "board exit status $status after detach: $(cat "$work/report")"
grep -q '^Problems  none$' "$work/report" || fail "report after detach: $(cat "$work/report")"
grep -q '^Entry 1   returned EFI_SUCCESS' "$work/report" || fail "no return: $(cat "$work/report")"

# By file and line: serial/SerialUart.cpp:59 is the UARTCR write that disables the UART; the stop
# is before it (UARTCR still holds its reset value 0x300, PL011 TRM 3.3.8). Meanwhile a second
# board asked for the same port says so in one line, exit 2, and boots nothing.
start_board
second=0
"$board" --gdb "$port" "$image" >"$work/second.out" 2>"$work/second.err" || second=$?
[ "$second" = 2 ] || fail "a port in use: exit $second"
[ ! -s "$work/second.out" ] || fail "a port in use printed a report: $(cat "$work/second.out")"
[ "$(wc -l <"$work/second.err")" = 1 ] && grep -q "^efi-board: cannot listen on 127\.0\.0\.1:$port: " \
  "$work/second.err" || fail "a port in use: $(cat "$work/second.err")"
run_gdb 'break serial/SerialUart.cpp:59' continue 'printf "cr=%#x\n", *(unsigned int *)0x021C0030' \
  kill
expect '^Breakpoint 1 at 0x2000010[0-9a-f]+: file \./serial/SerialUart\.cpp, line 59\.$'
expect '^Breakpoint 1, InitializeSerialUart \(\) at \./serial/SerialUart\.cpp:59$'
expect '^cr=0x300$'
# kill: the report says the debugger ended the run, with the counts of what ran, and exit 5.
board_exit
[ "$status" = 5 ] || fail "board exit status $status after kill"
grep -q '^Entry 1   ended by the debugger (kill)$' "$work/report" || fail "report: $(cat "$work/report")"
grep -Eq '^          [1-9][0-9]* instructions, [1-9][0-9]* bytes of stack, [1-9][0-9]* device accesses$' \
  "$work/report" || fail "counts after kill: $(cat "$work/report")"
grep -q '^Warnings  the debugger killed the run at pc ' "$work/report" ||
  fail "no kill warning: $(cat "$work/report")"
# detach at a watchpoint stop (gdb reports it once the write is made): the boot ends as the same
# boot without a debugger, every access made once: its SATA registers and its counts are the
# plain boot's.
"$board" "$image" >"$work/plain" || fail "plain boot: $(cat "$work/plain")"
start_board
run_gdb 'watch *(unsigned int *)0x032300A8' continue 'printf "a8=%#x\n", *(unsigned int *)0x032300A8' \
  detach
expect '^a8=0xa003fffe$'
board_exit
[ "$status" = 0 ] || fail "board exit status $status after detach at a watchpoint"
same() { grep -E '^(SATA|          0x|                       0x|Entry|          [0-9]+ instr)' "$1"; }
[ "$(same "$work/plain" | wc -l)" -ge 20 ] || fail "plain boot report: $(cat "$work/plain")"
cmp -s <(same "$work/plain") <(same "$work/report") ||
  fail "detached at a watchpoint, unlike the plain boot: $(diff <(same "$work/plain") <(same "$work/report"))"
[ "$(grep -c '^                       0xA8      0x00000000  0xA003FFFE$' "$work/report")" = 4 ] ||
  fail "vendor register 0xA8 after detach at a watchpoint: $(cat "$work/report")"
echo "gdb test: entry, step, source-line breakpoint, device watchpoint, end of run, budget stop," \
  "names, register lines, detach at a breakpoint and a watchpoint, kill, port in use"
