#!/usr/bin/env bash
# run.sh: builds the programs it runs and runs the servers in the foreground: dirhost (the service
# directory) and histbase (the database server), both in console mode. Ctrl-C (or SIGTERM)
# stops histbase first, so it withdraws from the directory and lets its clients go, then
# dirhost; the script ends once both have ended. A second Ctrl-C stops both at once.
# One run.sh per state root: a second one in the same root is refused.
#
# Unless WENDRAX_ROOT names a state root (as for an installation run as a system service),
# the state root is <checkout>/run; the data folder for databases is $WENDRAX_DATA, default
# <state root>/data. NUVRA_DIRECTORY_PORT moves the directory off its default port.
# WX_RUN_BIN=<folder> runs the programs of that folder instead of building first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${WX_RUN_BIN:-}" ]; then
  bin=$WX_RUN_BIN
else
  # Only what this script runs: the tests and benchmarks are built by test.sh and bench.sh.
  "$top/scripts/build.sh" normal dirhost histbase qcli
  bin="$top/build/normal/bin"
fi
for program in dirhost histbase; do
  if [ ! -x "$bin/$program" ]; then
    echo "run.sh: $bin/$program is missing" >&2
    exit 1
  fi
done

WENDRAX_ROOT=$(realpath -ms "${WENDRAX_ROOT:-$top/run}")
export WENDRAX_ROOT
# The programs' endpoints are Unix sockets below the state root, whose paths may not pass
# 107 bytes.
if [ "${#WENDRAX_ROOT}" -gt 80 ]; then
  echo "run.sh: the state root $WENDRAX_ROOT is too long for the sockets below it" \
       "(${#WENDRAX_ROOT} characters, at most 80); set WENDRAX_ROOT to a shorter folder" >&2
  exit 1
fi
mkdir -p "$WENDRAX_ROOT"
# Held for the life of this script: another run.sh in the same state root would share its
# directory and server names and report a "ready" that belongs to this one.
exec 9>"$WENDRAX_ROOT/run.sh.lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh already runs in the state root $WENDRAX_ROOT; stop it first" \
       "(Ctrl-C there) or set WENDRAX_ROOT to another folder" >&2
  exit 1
fi
data=$(realpath -ms "${WENDRAX_DATA:-$WENDRAX_ROOT/data}")
mkdir -p "$data"
export WENDRAX_DATA=$data

stopping=0
dir_pid=
db_pid=
# A second Ctrl-C while stopping does not wait any longer.
on_signal() {
  if [ "$stopping" = 1 ]; then
    [ -n "$db_pid" ] && kill -KILL "$db_pid" 2>/dev/null
    [ -n "$dir_pid" ] && kill -KILL "$dir_pid" 2>/dev/null
    exit 130
  fi
  stopping=1
}
trap on_signal INT TERM HUP

# Each program gets a session of its own, so Ctrl-C in the terminal reaches only this
# script, which then stops them in order.
setsid "$bin/dirhost" -console 9>&- &
dir_pid=$!
setsid "$bin/histbase" -console 9>&- &
db_pid=$!
echo "run.sh: state root $WENDRAX_ROOT, data folder $data"
echo "run.sh: dirhost pid $dir_pid, histbase pid $db_pid"

alive() { kill -0 "$1" 2>/dev/null; }

# Ready once the server answers a ping through the directory (histbase itself waits up to
# five seconds for the directory service).
if [ -x "$bin/qcli" ]; then
  for _ in $(seq 100); do
    [ "$stopping" = 1 ] && break
    alive "$db_pid" && alive "$dir_pid" || break
    # Both must still be ours: an answer from servers of another state root is no "ready".
    if "$bin/qcli" --timeout 1000 ping >/dev/null 2>&1 && alive "$db_pid" && alive "$dir_pid"; then
      echo "run.sh: ready; try: $bin/qcli ping   or   $bin/qcli open $data/plant1"
      echo "run.sh: Ctrl-C stops both"
      break
    fi
    sleep 0.1
  done
fi

status=0
if [ "$stopping" = 0 ]; then
  # Returns when either program ends, or at once when a trapped signal arrives.
  wait -n "$dir_pid" "$db_pid" || true
  if [ "$stopping" = 0 ]; then
    echo "run.sh: a server ended by itself; stopping the other" >&2
    status=1
  fi
fi
stopping=1

stop() {
  local name=$1 pid=$2
  if alive "$pid"; then
    echo "run.sh: stopping $name"
    if [ "$name" = histbase ]; then
      wait_ms=${QUORLAN_SHUTDOWN_WAIT_MS:-240000}
      [[ "$wait_ms" =~ ^[1-9][0-9]{0,9}$ ]] || wait_ms=240000
      echo "run.sh: histbase waits for its connected clients to close, at most $((wait_ms / 1000)) s;" \
           "Ctrl-C again stops at once"
    fi
    kill -TERM "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
stop histbase "$db_pid"
stop dirhost "$dir_pid"
echo "run.sh: stopped"
exit $status
