#!/usr/bin/env bash
# test.sh [normal|sanitize|tsan]: builds and runs every test of that build (normal, ASan+UBSan,
# or ThreadSanitizer).
set -euo pipefail
kind=${1:-normal}
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$kind" = tsan ]; then
  # The compiler must be there before the probe can tell anything.
  "$top/scripts/deps.sh"
  # Some kernels map memory where ThreadSanitizer cannot work; say so instead of failing.
  probe=$(mktemp -d)
  printf 'int main(){return 0;}\n' > "$probe/p.cpp"
  if ! { g++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" && "$probe/p"; } >/dev/null 2>&1; then
    rm -rf "$probe"
    echo "ThreadSanitizer does not run on this machine; the tsan tests are skipped"
    exit 0
  fi
  rm -rf "$probe"
fi
"$top/scripts/build.sh" "$kind"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$top/build/$kind"
ctest --output-on-failure -j "$(nproc)" --timeout 600
