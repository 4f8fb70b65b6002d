#!/usr/bin/env bash
# make coverage IMAGE="A.efi B.efi"'s recipe (coverage-images.sh) on two gnu-efi drivers in a
# folder of the test's own, one with its ELF beside it and one without: a tracefile of the first
# with its own source's lines counted, instruction coverage alone for the second, said so, and
# the HTML report.
# usage: test-coverage-images.sh EFI-BOARD BOARD-COVERAGE GNUEFI-DIR
set -euo pipefail
board=$1 tool=$2 gnuefi=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/coverage-images-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "coverage images test: $*" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)

cp "$gnuefi/gnuefi-double-free.efi" "$gnuefi/gnuefi-double-free.so" "$gnuefi/HelloDriver.efi" "$work/"
status=0
bash "$root/scripts/coverage-images.sh" "$board" "$tool" "$work/out" "--protection off" \
  "$work/gnuefi-double-free.efi" "$work/HelloDriver.efi" >"$work/said" 2>&1 || status=$?
[ "$status" = 0 ] || fail "exit $status: $(cat "$work/said")"
trace=$work/out/gnuefi-double-free.lcov
[ -f "$trace" ] || fail "no tracefile: $(cat "$work/said")"
# The second FreePool, DoubleFree.c:23, ran once; the one source file is the driver's own.
grep -q '^DA:23,1$' "$trace" || fail "line 23: $(cat "$trace")"
[ "$(grep -c '^SF:' "$trace")" = 1 ] && grep -q '^SF:.*/DoubleFree\.c$' "$trace" ||
  fail "sources: $(grep '^SF:' "$trace")"
[ ! -e "$work/out/HelloDriver.lcov" ] || fail "a tracefile without a debug copy"
grep -q "^Coverage of $work/HelloDriver.efi (1 runs merged)$" "$work/said" || fail "$(cat "$work/said")"
grep -q "no debug copy beside $work/HelloDriver.efi" "$work/said" || fail "$(cat "$work/said")"
[ -f "$work/out/html/index.html" ] || fail "no HTML report: $(cat "$work/said")"
# A board that cannot boot them (a bad option, exit 2) writes no coverage and says why.
status=0
bash "$root/scripts/coverage-images.sh" "$board" "$tool" "$work/bad" "--frobnicate" \
  "$work/HelloDriver.efi" >"$work/said" 2>&1 || status=$?
[ "$status" = 2 ] || fail "a bad option: exit $status"
grep -q "unknown option --frobnicate" "$work/said" || fail "$(cat "$work/said")"
