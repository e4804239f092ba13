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
for target in $targets; do
    if [ ! -x "$build_dir/tests/fuzz/fuzz_$target" ]; then
        echo "missing $build_dir/tests/fuzz/fuzz_$target (configure with -DMORVALIN_BUILD_FUZZERS=ON and clang)" >&2
        exit 2
    fi
done

# One target per core at a time (each is one process on one core): every target still
# gets its SECONDS, in a fraction of the wall time.
run_one() {
    local target=$1
    mkdir -p "$scratch/$target"
    if "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
            -artifact_prefix="$artifacts/$target-" \
            "$scratch/$target" "$here/corpus/$target" 2>"$scratch/$target.log"; then
        echo ok >"$scratch/$target.status"
    else
        echo failed >"$scratch/$target.status"
    fi
}
parallel=${FUZZ_JOBS:-$(nproc)}
for target in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    run_one "$target" &
done
wait

failed=()
for target in $targets; do
    echo "== fuzz_$target for ${seconds}s"
    if [ "$(cat "$scratch/$target.status" 2>/dev/null)" != ok ]; then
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
