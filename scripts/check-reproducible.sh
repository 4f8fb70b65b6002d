#!/usr/bin/env bash
# Builds the driver image twice from scratch, in two build directories with different paths,
# and requires the two files to be identical byte for byte (and identical to REFERENCE, when
# given: the image the rest of the tests ran).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for dir in first second-build; do
  cmake -S "$root" -B "$work/$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-uefi.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/$dir" --target driver_image -j "$(nproc)" >/dev/null
done

cmp "$work/first/SataAhciDxe.efi" "$work/second-build/SataAhciDxe.efi"
if [ -n "$reference" ]; then
  cmp "$work/first/SataAhciDxe.efi" "$reference"
fi
echo "reproducible: $(sha256sum < "$work/first/SataAhciDxe.efi" | cut -c1-16)"
