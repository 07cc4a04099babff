#!/usr/bin/env bash
# netsetup-screens.sh [build kind]: renders the logger tool's window against the simulated
# logger on Qt's offscreen platform into docs/netsetup/ (PNG).
set -euo pipefail
kind=${1:-normal}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/$kind/bin/netsetup_screens"
[ -x "$bin" ] || "$top/scripts/build.sh" "$kind"
mkdir -p "$top/docs/netsetup"
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "$bin" "$top/docs/netsetup"
