#!/usr/bin/env bash
# Fetches other projects' arm64 EFI programs from Debian's package archive, as test inputs for
# the board, and unpacks each package into OUTDIR/<package>/ (its files under their installed
# paths, e.g. OUTDIR/systemd-boot-efi/usr/lib/systemd/boot/efi/systemd-bootaa64.efi).
#
#   fetch-debian-programs.sh OUTDIR [PACKAGE ...]
#
# With no PACKAGE, the whole list below is fetched. apt-get download checks every .deb against
# the hashes in the archive's signed index before it keeps it, so nothing unsigned reaches the
# tests. A package already unpacked is kept. The arm64 package lists must be known to apt
# (scripts/deps.sh adds the architecture). The programs only ever run inside the emulated board.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [PACKAGE ...]" >&2; exit 2; }
outdir=$1
shift

# The packages and what the tests take from each.
PROGRAMS=(
  systemd-boot-efi   # usr/lib/systemd/boot/efi/systemd-bootaa64.efi, linuxaa64.efi.stub
  grub-efi-arm64-bin # usr/lib/grub/arm64-efi/: GRUB's modules (images made with grub-mkimage)
  shim-unsigned      # usr/lib/shim/shimaa64.efi, mmaa64.efi, fbaa64.efi
  fwupd-unsigned     # usr/libexec/fwupd/efi/fwupdaa64.efi
  refind             # usr/share/refind/refind/drivers_aa64/*.efi
  linux-image-arm64  # boot/vmlinuz-*: the metapackage, resolved to the kernel image it depends on
)

if [ $# -eq 0 ]; then
  set -- "${PROGRAMS[@]%% *}"
fi

# A metapackage names the real package through its first dependency.
resolve() {
  case $1 in
    linux-image-arm64)
      apt-cache depends "$1:arm64" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-arm64\)\(:arm64\)\?$/\1/p' | head -n 1
      ;;
    *) echo "$1" ;;
  esac
}

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
lock="$outdir/.lock"
# Tests of one build tree may start this at the same time; one of them fetches.
exec 9>"$lock"
flock 9

for name in "$@"; do
  package=$(resolve "$name")
  [ -n "$package" ] || { echo "cannot resolve Debian package $name for arm64" >&2; exit 1; }
  target="$outdir/$name"
  [ -f "$target/.unpacked" ] && continue
  work=$(mktemp -d "$outdir/.fetch.XXXXXX")
  # apt-get download writes into the current folder; as root it needs the folder readable by _apt.
  chmod 755 "$work"
  if ! (cd "$work" && apt-get download -q "$package:arm64" >/dev/null 2>"$work/apt.err"); then
    cat "$work/apt.err" >&2
    rm -rf "$work"
    echo "cannot download Debian package $package:arm64" >&2
    exit 1
  fi
  rm -rf "$target"
  mkdir -p "$target"
  case $name in
    # The kernel package is mostly modules; the tests take only the image in boot/.
    linux-image-arm64) dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$target" ./boot ;;
    *) dpkg-deb -x "$work"/*.deb "$target" ;;
  esac
  echo "$package" >"$target/.unpacked"
  rm -rf "$work"
done
