#!/usr/bin/env bash
# jov-checkseq in real time, stopped the way a terminal's Ctrl-C stops it: SIGNAL (INT or TERM) to its
# whole process group once sequence 1 runs on the simulated bus. Checks that the sequence was aborted
# through the engine (1019), that the bus release followed and was printed (256, 257), that it exited
# 130, and that no process of the group is left.
# Usage: InterruptRealTime.sh JOV_CHECKSEQ SCENARIO SIGNAL
set -u
program=$1 scenario=$2 signal=$3
root=$(mktemp -d)
out="$root/out" err="$root/err"
trap 'rm -rf "$root"' EXIT
export JOV_ROOT="$root" JOV_NS="jc$$"

# setsid: a process group of its own, led by jov-checkseq, as a terminal's foreground job has.
setsid "$program" 1 --real-time --until-finished --ack --answers 1 --scenario "$scenario" >"$out" 2>"$err" &
pid=$!
for _ in $(seq 1 1200); do
  grep -q '^S1 ' "$out" && break
  sleep 0.05
done
if ! grep -q '^S1 ' "$out"; then
  echo "sequence 1 did not start"; cat "$out" "$err"; kill -KILL -- -"$pid"; exit 1
fi
kill -"$signal" -- -"$pid"
for _ in $(seq 1 1200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "jov-checkseq did not end after SIG$signal"; cat "$out" "$err"; kill -KILL -- -"$pid"; exit 1
fi
wait "$pid"
rc=$?
if [ "$rc" -ne 130 ]; then
  echo "exit status $rc, expected 130"; cat "$out" "$err"; exit 1
fi
if ! grep -Pzq -- '\nC1008\n(.*\n)*S1 [^\n]*\n(.*\n)*C1019\nC256\nC257\n$' "$out"; then
  echo "the abort and the bus release are not the last records:"; cat "$out" "$err"; exit 1
fi
if ! grep -q '^jov-checkseq: interrupted: aborting the sequence$' "$err"; then
  echo "no word of the interrupt:"; cat "$err"; exit 1
fi
if pgrep -g "$pid" >/dev/null; then
  echo "processes of the group are left:"; pgrep -a -g "$pid"; exit 1
fi
