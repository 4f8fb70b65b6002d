#!/usr/bin/env bash
# board-bench --sata-read on the project's driver, held to its profile's services: the SATA row (a FAT disk behind controller 0,
# connected through the driver's publication and a file read from it) is printed, clean, with
# the bytes read and the ATA commands it took; the run exits 0. No figure is judged.
set -uo pipefail
bench=$1 image=$2 profile=$3
services=$(sed -n 's/^--services //p' "$profile")
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-sata.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

TMPDIR=$work "$bench" --services "$services" "$image" 1000 --sata-read >"$work/out.txt" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "exit $rc, not 0: $(cat "$work/out.txt")"
row=$(grep -F 'SATA disk on controller 0 (16 MiB FAT16), connected and \DATA.BIN read' \
  "$work/out.txt") || fail "no SATA row: $(cat "$work/out.txt")"
grep -qE '\(1048576 bytes, [1-9][0-9]* ATA commands\): [0-9.]+ ms emulated, [0-9.]+ ms the whole boot$' \
  <<<"$row" || fail "SATA row: $row"
echo "board-bench: $row"
