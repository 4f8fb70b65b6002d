#!/usr/bin/env bash
# Builds the driver image three times from scratch, in build directories with different paths,
# and requires the results to be identical byte for byte:
# - the shipped image and its debug copy of the first two builds, with each other;
# - the shipped image of a third build compiled without debug information, with the first:
#   debug information must not change the generated code;
# - the shipped image with REFERENCE, when given: the image the rest of the tests ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # DIR DEBUG-INFO
  cmake -S "$root" -B "$work/$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-uefi.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDRIVER_DEBUG_INFO="$2" >/dev/null
  cmake --build "$work/$1" --target driver_image -j "$(nproc)" >/dev/null
}
# The three builds run side by side; each must succeed.
pids=()
build first ON & pids+=($!)
build second-build ON & pids+=($!)
build no-debug-info OFF & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

cmp "$work/first/SataAhciDxe.efi" "$work/second-build/SataAhciDxe.efi"
cmp "$work/first/SataAhciDxe.debug.efi" "$work/second-build/SataAhciDxe.debug.efi"
cmp "$work/first/SataAhciDxe.efi" "$work/no-debug-info/SataAhciDxe.efi"
if [ -n "$reference" ]; then
  cmp "$work/first/SataAhciDxe.efi" "$reference"
fi
echo "reproducible: $(sha256sum < "$work/first/SataAhciDxe.efi" | cut -c1-16)," \
  "debug copy $(sha256sum < "$work/first/SataAhciDxe.debug.efi" | cut -c1-16)"
