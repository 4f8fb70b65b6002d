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
# nothing of its own. Exit 4 (EXIT_BUILD_FAILED in board/programs/ExitStatus.h, the board's table
# of exit statuses) when packages, configuring or building fail, so that callers can tell a
# broken build from the board's own exit statuses.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
image_dir=$root/build/image
host_dir=$root/build/host
said=
# Read from the table, so that the build's status is never one the board gives another meaning.
build_failed=$(sed -n 's/^constexpr int EXIT_BUILD_FAILED = \([0-9]*\);.*/\1/p' \
  "$root/board/programs/ExitStatus.h")
if [ -z "$build_failed" ]; then
  echo "build.sh: no EXIT_BUILD_FAILED in board/programs/ExitStatus.h" >&2
  exit 1
fi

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
  *) echo "build.sh: unknown part '$1'" >&2; exit "$build_failed" ;;
  esac
  shift
done

if [ ! -f "$image_dir/Makefile" ] || [ ! -f "$host_dir/Makefile" ]; then
  say "packages: checking (scripts/deps.sh)"
fi
bash "$root/scripts/deps.sh" || exit "$build_failed"

if [ -n "$want_image" ]; then
  configure "$image_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-uefi.cmake" \
    -DCMAKE_BUILD_TYPE=Release || exit "$build_failed"
  build "building the image (build/image)" "$image_dir" || exit "$build_failed"
fi
if [ -n "$host_target" ]; then
  configure "$host_dir" -DCMAKE_BUILD_TYPE=Debug \
    -DDRIVER_IMAGE="$image_dir/SataAhciDxe.efi" || exit "$build_failed"
  if [ "$host_target" = release-tools ]; then
    build "building the board (build/host/board/release)" "$host_dir" \
      --target efi-board-release board-bench-release board-coverage-release efi-board-manpage ||
      exit "$build_failed"
  else
    build "building the board and the tests (build/host)" "$host_dir" || exit "$build_failed"
  fi
fi

[ "${1:-}" = "--" ] || exit 0
shift
if [ $# -lt 2 ]; then
  echo "build.sh: -- needs a label and a command" >&2
  exit "$build_failed"
fi
[ -z "$said" ] || echo "==> $1" >&2
shift
exec "$@"
