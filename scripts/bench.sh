#!/usr/bin/env bash
# bench.sh <program> [benchmark arguments...]: builds one benchmark program of bench/ in the
# optimised build (build/release) and runs it, e.g. ./scripts/bench.sh bench_storage_append
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench.sh <program> [arguments...]" >&2; exit 2; }
name=$1
shift
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
# -O2: GCC 12 reports false -Wrestrict faults in std::string code at -O3.
cmake -S "$top" -B "$top/build/release" -G Ninja -DWX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DWX_BUILD_TESTS=OFF >/dev/null
cmake --build "$top/build/release" -j "${WX_JOBS:-$(nproc)}" --target "$name"
exec "$top/build/release/bin/$name" "$@"
