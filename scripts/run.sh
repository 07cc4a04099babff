#!/usr/bin/env bash
# run.sh: builds everything and starts the server programs in the foreground on the
# default database folder, under the state root $WENDRAX_ROOT (default /var/lib/wendrax).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" normal
bin="$top/build/normal/bin"
export WENDRAX_ROOT=${WENDRAX_ROOT:-/var/lib/wendrax}
mkdir -p "$WENDRAX_ROOT"
if [ -x "$bin/histbase" ] && [ -x "$bin/dirhost" ]; then
  "$bin/dirhost" -console &
  dir_pid=$!
  trap 'kill $dir_pid 2>/dev/null || true' EXIT
  exec_status=0
  "$bin/histbase" -console || exec_status=$?
  exit $exec_status
fi
echo "Built into $bin:"
ls "$bin"
echo "The server programs are not part of this build yet; nothing to start."
