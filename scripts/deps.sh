#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are installed.
#
# Run as root, it installs what is missing; otherwise it prints the apt-get line to run and
# fails. Every package the project needs is listed here, once.
set -euo pipefail

PACKAGES=(
  make cmake g++                       # host build
  clang lld llvm                       # the AArch64 image: clang++, lld-link, llvm-objdump
  libgtest-dev libgmock-dev            # unit and board tests
  libunicorn-dev                       # the emulated board
  libjemalloc2                         # the optimised board's allocator
  libcli11-dev nlohmann-json3-dev      # the board's options and its JSON output
  libelf-dev                           # the ELF debug copy of a gnu-efi driver
  python3 python3-jsonschema           # the JSON schema check of the board's output
  libclang-rt-14-dev                   # libFuzzer for make fuzz and the fuzz regression tests
  gdb-multiarch                        # make debug and the debugger test
  lcov                                 # make coverage: line coverage of the driver's sources
  clang-format clang-tidy              # make lint
  sbsigntool openssl                   # make sign and its test; the MokManager test's key
  cpio                                 # the volumes of the file-system driver's tests
  libfdt-dev device-tree-compiler      # --dtb's checks (libfdt) and the trees its tests make (dtc)
  groff-base man-db                    # efi-board(1)'s check: groff -ww and man -l render it
  dosfstools mtools fdisk              # FAT volumes and partition tables the media tests make
  gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu  # the second toolchain: gnu-efi test drivers
  gnu-efi:arm64                        # gnu-efi's arm64 crt0, linker script, libraries, headers
)

# gnu-efi is built for one architecture: the arm64 package comes from the arm64 package lists,
# installed beside the build machine's own packages (multiarch; it holds only static files).
foreign_architecture=arm64
has_foreign_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$foreign_architecture"
}

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  has_foreign_architecture || dpkg --add-architecture "$foreign_architecture"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing Debian packages; install them with:" >&2
  has_foreign_architecture ||
    echo "  sudo dpkg --add-architecture $foreign_architecture && sudo apt-get update" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
