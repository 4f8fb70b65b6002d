#!/usr/bin/env bash
# board-bench on an image from elsewhere (the gnu-efi example driver): refused by the enforced
# memory-protection profile (--protection on) it prints its rows as not started and no rates (exit 1, never a
# crash); with --protection off every row boots and the floor says why it is not measured; a bad
# board option is refused as efi-board refuses it (exit 2). The bench names itself and the
# emulator library first.
set -uo pipefail
bench=$1 image=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$image" "$work/Other.efi"
cd "$work"
fail() { echo "$*" >&2; exit 1; }

"$bench" --protection on Other.efi 1000 >refused.txt 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "refused image: exit $rc, not 1: $(cat refused.txt)"
grep -qE '^board-bench [0-9]+\.[0-9]+\.[0-9]+ on Unicorn [0-9]+\.[0-9]+\.[0-9]+$' refused.txt ||
  fail "no version line: $(head -2 refused.txt)"
grep -qF '| default boot | not started: memory protection: NX_COMPAT is not set' refused.txt ||
  fail "no not-started row: $(cat refused.txt)"
grep -qF 'no rates: the image is not started with these options' refused.txt ||
  fail "rates of a refused image: $(cat refused.txt)"

"$bench" --protection off Other.efi 1000 >booted.txt 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "--protection off: exit $rc, not 0: $(cat booted.txt)"
grep -qF '| default boot | EFI_SUCCESS |' booted.txt || fail "no booted row: $(cat booted.txt)"
grep -qF '| loaded twice (2nd load) | EFI_SUCCESS |' booted.txt || fail "no second load row"
# gnu-efi links at ImageBase 0: the bare emulator cannot lay it out there.
grep -qF 'floor: not measured: the floor lays the image out at its preferred base 0x0' booted.txt ||
  fail "floor line: $(grep floor booted.txt)"
grep -qE '^boots per second: fresh [0-9]+, reused [0-9]+$' booted.txt || fail "no rates"

"$bench" --protection of Other.efi 1000 >bad.txt 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "bad option: exit $rc, not 2"
grep -qF "board-bench: bad value for --protection: 'of'" bad.txt ||
  fail "bad option message: $(cat bad.txt)"
echo "board-bench: refused, booted and bad-option runs of an image from elsewhere"
