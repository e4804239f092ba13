#!/usr/bin/env bash
# clang-tidy over our own sources, with the compile commands of a CMake build dir.
set -euo pipefail
build=${1:?usage: run-clang-tidy.sh BUILD_DIR}
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/devsim/*.cpp' | grep -v '^src/python/')
jobs=$(nproc)
# clang-tidy's exit code is not used: its findings are read from the log below.
printf '%s\n' "${files[@]}" | { xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>&1 || true; } \
    | { grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' || true; } \
    | tee "$build/clang-tidy.log"
if grep -q -E 'warning:|error:' "$build/clang-tidy.log"; then
    echo "clang-tidy found problems" >&2
    exit 1
fi
echo "clang-tidy: clean (${#files[@]} files)"
