#!/usr/bin/env bash
# Brings the builds up to date, saying what it does at each stage that has work to do, then
# optionally runs a command.
#
# usage: build.sh [image] [board|host] [-- LABEL COMMAND [ARGS...]]
#   image   the driver image (build/image): SataAhciDxe.efi, its debug copy, the test images
#   board   the emulated board and its tools alone, optimised and without sanitizers
#           (build/host/board/release: efi-board, board-bench, board-coverage)
#   host    the board, its tools and every test program (build/host)
#   LABEL   printed before COMMAND when an earlier stage printed anything, so the command's
#           own output is set apart from the build's; COMMAND's exit status is build.sh's
#
# A stage prints its line (to stderr) only when it has work: packages and configuring on a fresh
# checkout, a build when make reports anything but targets already built. A warm run prints
# nothing of its own. Exit 4 when packages, configuring or building fail, so that callers can
# tell a broken build from the board's own exit codes 0-3.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
image_dir=$root/build/image
host_dir=$root/build/host
said=

say() {
  echo "==> $*" >&2
  said=1
}

# Runs a cmake build with its progress hidden; announces LABEL at its first line that is not
# make reporting a target already up to date.
build() { # LABEL CMAKE-BUILD-ARGS...
  local label=$1
  shift
  cmake --build "$@" -j "$jobs" -- --no-print-directory | {
    announced=
    while IFS= read -r line; do
      case $line in
      *"Built target "* | "Consolidate compiler generated dependencies"*) ;;
      *) [ -n "$announced" ] || echo "==> $label" >&2
        announced=1 ;;
      esac
    done
    [ -z "$announced" ] || exit 10
  }
  local status=("${PIPESTATUS[@]}")
  [ "${status[1]}" -eq 10 ] && said=1
  return "${status[0]}"
}

configure() { # DIR CMAKE-ARGS...
  local dir=$1
  shift
  [ -f "$dir/Makefile" ] && return 0
  say "configuring ${dir#"$root"/} (cmake)"
  cmake -S "$root" -B "$dir" "$@" >/dev/null
}

want_image= host_target=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
  image) want_image=1 ;;
  board) host_target=release-tools ;;
  host) host_target=all ;;
  *) echo "build.sh: unknown part '$1'" >&2; exit 4 ;;
  esac
  shift
done

if [ ! -f "$image_dir/Makefile" ] || [ ! -f "$host_dir/Makefile" ]; then
  say "packages: checking (scripts/deps.sh)"
fi
bash "$root/scripts/deps.sh" || exit 4

if [ -n "$want_image" ]; then
  configure "$image_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-uefi.cmake" \
    -DCMAKE_BUILD_TYPE=Release || exit 4
  build "building the image (build/image)" "$image_dir" || exit 4
fi
if [ -n "$host_target" ]; then
  configure "$host_dir" -DCMAKE_BUILD_TYPE=Debug \
    -DDRIVER_IMAGE="$image_dir/SataAhciDxe.efi" || exit 4
  if [ "$host_target" = release-tools ]; then
    build "building the board (build/host/board/release)" "$host_dir" \
      --target efi-board-release board-bench-release board-coverage-release efi-board-manpage ||
      exit 4
  else
    build "building the board and the tests (build/host)" "$host_dir" || exit 4
  fi
fi

[ "${1:-}" = "--" ] || exit 0
shift
if [ $# -lt 2 ]; then
  echo "build.sh: -- needs a label and a command" >&2
  exit 4
fi
[ -z "$said" ] || echo "==> $1" >&2
shift
exec "$@"
