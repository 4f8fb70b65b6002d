#!/usr/bin/env bash
# Line coverage of images of one's own (make coverage IMAGE="A.efi B.efi"): one boot of all of
# them on the board (efi-board --coverage), then for each image its instruction coverage and,
# when a debug copy lies beside it (A.debug.efi, or the ELF A.so a gnu-efi build makes), its
# source lines as an lcov tracefile, and one HTML report of every tracefile.
# usage: coverage-images.sh EFI-BOARD BOARD-COVERAGE OUT-DIR BOARD-ARGS IMAGE...
#   BOARD-ARGS: one word list of efi-board options for the boot (may be empty)
# Writes OUT-DIR/boot-report.txt, OUT-DIR/counts/, OUT-DIR/NAME.lcov for each image with a debug
# copy and OUT-DIR/html/. Exit 0 when the boot ran (clean or not), else the board's status.
set -uo pipefail
[ $# -ge 5 ] || { echo "usage: coverage-images.sh EFI-BOARD BOARD-COVERAGE OUT-DIR BOARD-ARGS IMAGE..." >&2; exit 2; }
board=$1 tool=$2 out=$3 args=$4
shift 4
rm -rf -- "$out" && mkdir -p -- "$out/counts" || exit 2
read -ra options <<<"$args"
status=0
"$board" --quiet "${options[@]}" --coverage "$out/counts" "$@" >"$out/boot-report.txt" 2>&1 ||
  status=$?
# 0 clean, 1 misbehaved: either way the boot ran and counted what it ran.
if [ "$status" -gt 1 ]; then
  cat "$out/boot-report.txt" >&2
  echo "coverage-images: the board exited $status: no coverage" >&2
  exit "$status"
fi
tracefiles=()
for image in "$@"; do
  name=$(basename -- "$image")
  debug=
  for beside in "${image%.*}.debug.${image##*.}" "${image%.*}.so"; do
    if [[ $name == *.* ]] && [ -f "$beside" ]; then
      debug=$beside
      break
    fi
  done
  if [ -z "$debug" ]; then
    "$tool" "$image" - "$out/counts/$name" || exit 2
    echo "  no debug copy beside $image (NAME.debug.efi or NAME.so): instruction coverage only"
    continue
  fi
  "$tool" "$image" - "$out/counts/$name" "$debug" "$out/${name%.*}.lcov" || exit 2
  tracefiles+=("$out/${name%.*}.lcov")
done
if [ "${#tracefiles[@]}" -gt 0 ]; then
  genhtml -q --output-directory "$out/html" "${tracefiles[@]}" >/dev/null &&
    echo "  HTML report: $out/html/index.html"
fi
exit 0
