#!/usr/bin/env bash
# Runs a program, interrupts it (SIGINT) once PROMPT appeared in its output, and checks its exit status
# and that its whole output matches PATTERN (grep -Pz).
# Usage: ExpectInterrupt.sh EXPECTED_EXIT PROMPT PATTERN PROGRAM ARGS...
set -u
expected=$1 prompt=$2 pattern=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q -- "$prompt" "$out" && break
  sleep 0.05
done
kill -INT "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne "$expected" ]; then
  echo "exit status $rc, expected $expected"; cat "$out"; exit 1
fi
if ! grep -Pzq -- "$pattern" "$out"; then
  echo "output does not match $pattern:"; cat "$out"; exit 1
fi
