#!/usr/bin/env bash
# traymon-screens.sh [build kind]: renders the tray menu, the icons and each page of the
# settings dialog on Qt's offscreen platform into docs/traymon/ (PNG).
set -euo pipefail
kind=${1:-normal}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/$kind/bin/traymon_screens"
[ -x "$bin" ] || "$top/scripts/build.sh" "$kind"
mkdir -p "$top/docs/traymon"
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "$bin" "$top/docs/traymon"
