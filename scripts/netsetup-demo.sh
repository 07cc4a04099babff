#!/usr/bin/env bash
# netsetup-demo.sh [logger_sim arguments...]: starts the simulated logger on a
# pseudo-terminal and runs netsetup against it in the desktop session; the simulator ends
# with the window. Try for example --fault=garbage::OPT:PORT or --fault=slow --slow-ms=50.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/normal/bin"
[ -x "$bin/netsetup" ] && [ -x "$bin/logger_sim" ] || "$top/scripts/build.sh" normal
out=$(mktemp)
"$bin/logger_sim" "$@" > "$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
device=$(head -n1 "$out")
[ -n "$device" ] || { echo "netsetup-demo: the simulated logger did not start" >&2; exit 1; }
echo "simulated logger on $device"
NETSETUP_DEVICE="$device" "$bin/netsetup"
