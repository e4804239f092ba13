#!/usr/bin/env bash
# Runs every fuzz target of a MORVALIN_BUILD_FUZZERS build for SECONDS each, seeded with
# the committed corpus. New inputs go to a scratch folder, crashes to BUILD_DIR/fuzz-artifacts.
# Usage: tests/fuzz/run-all.sh BUILD_DIR SECONDS
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

targets=$(sed -n '/^set(MORVALIN_FUZZ_TARGETS/,/^)/p' "$here/CMakeLists.txt" | sed '1d;$d' | tr -d ' ')
failed=()
for target in $targets; do
    binary="$build_dir/tests/fuzz/fuzz_$target"
    if [ ! -x "$binary" ]; then
        echo "missing $binary (configure with -DMORVALIN_BUILD_FUZZERS=ON and clang)" >&2
        exit 2
    fi
    mkdir -p "$scratch/$target"
    echo "== fuzz_$target for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
            "$scratch/$target" "$here/corpus/$target" 2>"$scratch/$target.log"; then
        tail -n 40 "$scratch/$target.log" >&2
        failed+=("$target")
    else
        grep -E "stat::number_of_executed_units|Done" "$scratch/$target.log" | tr '\n' ' '
        echo
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz targets failed: ${failed[*]} (inputs in $artifacts)" >&2
    exit 1
fi
echo "all fuzz targets ran ${seconds}s without a finding"
