#!/usr/bin/env bash
# test.sh [normal|sanitize]: builds and runs every test of that build.
set -euo pipefail
kind=${1:-normal}
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$kind"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$top/build/$kind"
ctest --output-on-failure -j "$(nproc)" --timeout 600
