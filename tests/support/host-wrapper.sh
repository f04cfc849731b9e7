#!/bin/sh
# Started by WebKitWebDriver in place of the host binary (see host.mjs): runs
# the real host, records its pid, forwards termination signals to it, and
# writes its exit status where the test harness can read it.
# Wall-clock start in milliseconds, for start-up benchmarks.
date +%s%3N > "$KELVARIN_PID_FILE.started"
"$KELVARIN_HOST_BIN" "$@" &
child=$!
echo "$child" > "$KELVARIN_PID_FILE"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$KELVARIN_EXIT_FILE.part" && mv "$KELVARIN_EXIT_FILE.part" "$KELVARIN_EXIT_FILE"
exit "$status"
