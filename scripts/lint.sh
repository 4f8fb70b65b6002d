#!/usr/bin/env bash
# clang-format check and clang-tidy over the project's own sources; prints only what they find
# and a summary line for each. Exit 1 when either finds anything.
# Argument: the host build directory, whose compile_commands.json clang-tidy reads.
# JOBS: how many clang-tidy processes run at once (default: one per core).
set -uo pipefail
build_dir=${1:-build/host}
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
format_status=0
clang-format --dry-run --Werror "${sources[@]}" || format_status=1
if [ "$format_status" -eq 0 ]; then
  echo "clang-format: ${#sources[@]} files formatted"
else
  echo "clang-format: findings above (make format fixes them)"
fi

# clang-tidy reads the driver and the board; the tests get the format check only: their gtest and
# gmock macros cost most of a run to parse and give nothing for the checks to find.
mapfile -t units < <(git ls-files '*.cpp' ':!:tests/')
tidy_status=0
python3 scripts/tidy.py "$build_dir" "${JOBS:-$(nproc)}" "${units[@]}" || tidy_status=1
[ "$format_status" -eq 0 ] && [ "$tidy_status" -eq 0 ]
