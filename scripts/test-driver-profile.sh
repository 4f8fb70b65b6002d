#!/usr/bin/env bash
# The project driver's profile is one file, board/boot/driver-profile: ./efi-board and the
# Makefile take their options from it. Run on a copy of both in a folder of the test's own, with
# a profile of its own and a scripts/build.sh that only says what it was asked to run.
# usage: test-driver-profile.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/driver-profile-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "driver profile test: $*" >&2; exit 1; }

mkdir -p "$work/board/boot" "$work/scripts"
cp "$source_dir/efi-board" "$source_dir/Makefile" "$work/"
printf '%s\n' '# a profile of the test' '--services AllocatePool,FreePool' '--protection off' \
  >"$work/board/boot/driver-profile"
printf '%s\n' '#!/usr/bin/env bash' 'printf "[%s]" "$@"; echo' >"$work/scripts/build.sh"
driver=$work/build/image/SataAhciDxe.efi

# No image: the driver built here, held to the whole profile.
said=$(bash "$work/efi-board")
expected="[image][board][--][booting $driver][$work/build/host/board/release/efi-board]"
expected+="[--services][AllocatePool,FreePool][--protection][off][$driver]"
[ "$said" = "$expected" ] || fail "efi-board with no image ran $said"
# The driver named: held to the profile's protection, unless the arguments give their own.
said=$(bash "$work/efi-board" --trace "$driver")
case $said in
*"[--protection][off][--trace][$driver]") ;;
*) fail "efi-board with the driver named ran $said" ;;
esac
said=$(bash "$work/efi-board" --protection on "$driver")
case $said in
*"/efi-board][--protection][on][$driver]") ;;
*) fail "efi-board with --protection given ran $said" ;;
esac
# make run and make bench: the profile's options, and its services for the bench.
make -s -n -C "$work" run | grep -q -- "--services AllocatePool,FreePool --protection off" ||
  fail "make run: $(make -s -n -C "$work" run)"
make -s -n -C "$work" bench | grep -q -- "board-bench --services AllocatePool,FreePool " ||
  fail "make bench: $(make -s -n -C "$work" bench)"
