#!/usr/bin/env bash
# The JSON of a boot from a SATA disk against the report's schema: a GPT disk whose FAT16 ESP
# holds LOADER as \EFI\BOOT\BOOTAA64.EFI, made in a folder of its own by mkfs.fat, mtools and
# sfdisk, on controller 0 behind the driver's publication (--boot): the firmware AHCI driver's
# allocations, the loader's ATA pass-thru calls and the per-load SATA records all validate.
# usage: test-sata-boot-schema.sh BOARD SCHEMA DRIVER LOADER
set -euo pipefail
board=$1 schema=$2 driver=$3 loader=$4
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sata-boot-schema.XXXXXX")
trap 'rm -rf "$work"' EXIT
truncate -s 16M "$work/esp.img"
mkfs.fat -F 16 -n ESP "$work/esp.img" >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$work/esp.img" "$loader" ::/EFI/BOOT/BOOTAA64.EFI
truncate -s 20M "$work/disk.img"
printf 'label: gpt\nstart=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
  sfdisk --no-reread --no-tell-kernel -q "$work/disk.img"
dd if="$work/esp.img" of="$work/disk.img" bs=512 seek=2048 conv=notrunc status=none
python3 "$root/scripts/test-report-schema.py" "$board" "$schema" "$driver" \
  --sata "0=$work/disk.img" --boot --protection off
