#!/usr/bin/env bash
# clang-format check and clang-tidy over the project's own sources.
# Argument: the host build directory, whose compile_commands.json clang-tidy reads.
set -euo pipefail
build_dir=${1:-build/host}
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t units < <(git ls-files '*.cpp')
clang-tidy -p "$build_dir" --quiet "${units[@]}"
echo "lint: ${#sources[@]} files clean"
