#!/usr/bin/env bash
# Builds the app and a relay, starts the relay on loopback and then the app
# against it; the relay stops when the app exits.
#   KELVARIN_DATA_HOME=DIR scripts/run.sh   runs a second instance as another
#                                           user (its own key file)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

relay_pid=
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY) to open the window on" >&2
  exit 1
fi

relay=build/dev/relay/kelvarin-relay
if (exec 3<>/dev/tcp/127.0.0.1/39517) 2>/dev/null; then
  echo "run: a relay already listens on 127.0.0.1:39517; using it" >&2
else
  mkdir -p build/dev/relay-data
  "$relay" --listen 127.0.0.1:39517 --data-dir build/dev/relay-data &
  relay_pid=$!
fi

if [[ -n ${KELVARIN_DATA_HOME:-} ]]; then
  export XDG_DATA_HOME=$KELVARIN_DATA_HOME
fi
build/dev/host/kelvarin-desktop &
app_pid=$!
wait "$app_pid" && status=0 || status=$?
app_pid=
exit "$status"
