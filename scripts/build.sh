#!/usr/bin/env bash
# build.sh [normal|sanitize|tsan|release] [TARGET...]: configures and builds into build/<kind>
# (only the targets named, when some are).
# tsan: ThreadSanitizer, for the whole test suite.
# release: optimised, without tests, for the benchmarks under bench/.
set -euo pipefail
kind=${1:-normal}
shift || true
targets=("$@")
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
case "$kind" in
  normal)   flags=(-DWX_SANITIZE=OFF) ;;
  sanitize) flags=(-DWX_SANITIZE=ON -DWX_BUILD_BENCH=OFF) ;;
  tsan)     flags=(-DWX_SANITIZE=OFF -DWX_TSAN=ON -DWX_BUILD_BENCH=OFF) ;;
  # -O2: GCC 12 reports false -Wrestrict faults in std::string code at -O3.
  release)  flags=(-DWX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
                   -DWX_BUILD_TESTS=OFF) ;;
  *) echo "usage: build.sh [normal|sanitize|tsan|release]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$kind" -G Ninja -DWX_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$top/build/$kind" -j "${WX_JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
