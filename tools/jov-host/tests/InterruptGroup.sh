#!/usr/bin/env bash
# A CAN trace through the protocol library with the activity library in the activity server program,
# stopped the way a terminal's Ctrl-C stops it: SIGINT to jov-host's whole process group once the
# recording runs. Checks that jov-host stopped the action (action 1) and closed the trace (exit 130),
# that the server was outside the group and ended after it (its socket gone, its process gone), and that
# python-can reads the trace.
# Usage: InterruptGroup.sh JOV_HOST TRACE_BASE READ_ASC_SCRIPT
set -u
program=$1 base=$2 reader=$3
root=$(mktemp -d)
out="$root/out"
trap 'rm -rf "$root"' EXIT
export JOV_ROOT="$root" JOV_NS="jg$$"
rm -f "$base.asc"

# setsid: a process group of its own, led by jov-host, as a terminal's foreground job has.
setsid "$program" --protocol --out-of-process --trace "$base" -t 300 >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 400); do
  grep -q "status code=103" "$out" && break
  sleep 0.05
done
sleep 1 # the simulated network's traffic goes into the trace meanwhile
socket=$(ls "$root/run" 2>/dev/null | grep '^JOV_ACTIVITY_PROCID_' | head -1)
if [ -z "$socket" ]; then
  echo "no activity server is listening"; cat "$out"; kill -KILL -- -"$pid"; exit 1
fi
server=$((16#${socket#JOV_ACTIVITY_PROCID_}))
if [ "$(ps -o pgid= -p "$server" | tr -d ' ')" = "$(ps -o pgid= -p "$pid" | tr -d ' ')" ]; then
  echo "the activity server shares jov-host's process group"; kill -KILL -- -"$pid"; exit 1
fi
kill -INT -- -"$pid"
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "jov-host did not end after the interrupt"; cat "$out"; kill -KILL -- -"$pid"; exit 1
fi
wait "$pid"
rc=$?
if [ "$rc" -ne 130 ]; then
  echo "exit status $rc, expected 130"; cat "$out"; exit 1
fi
pattern='slot 1 configured\naction 0 -> 0\nstatus code=103[^\n]*\ninterrupted: stopping the action\naction 1 -> 0\nstatus code=105[^\n]*\ntrace [^\n]*\n$'
if ! grep -Pzq -- "$pattern" "$out"; then
  echo "output does not match:"; cat "$out"; exit 1
fi
if [ -e "$root/run/$socket" ] || kill -0 "$server" 2>/dev/null; then
  echo "the activity server $server is still there"; exit 1
fi
frames=$(/usr/bin/python3 "$reader" "$base.asc" | wc -l)
if [ "$frames" -lt 10 ]; then
  echo "python-can read $frames frames from $base.asc"; exit 1
fi
echo "$frames frames"
