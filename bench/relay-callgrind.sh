#!/usr/bin/env bash
# Instructions per delivered message of kelvarin-relay (prints figures; not a
# test): the relay runs on one thread under callgrind while relay-loadgen
# keeps a small, steady load on it; instructions are counted over a window
# once every client has joined and settled, and divided by the deliveries
# the relay's /metrics counted in that window. Unlike wall-clock figures this
# barely moves when the machine is busy.
#
# Usage: bench/relay-callgrind.sh [--build-dir build/test] [--relay BIN]
#   [--loadgen BIN] [--connections N] [--rooms R] [--rate MSG_PER_S]
#   [--warm S] [--window S] [--out FILE]
# --warm 60 or more fills every room's history (256 messages) first, so the
# store's steady state is what gets measured.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/test relay='' loadgen='' connections=200 rooms=20 rate=100 warm=4 window=10 out=''
while (($#)); do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --relay) relay=$2; shift 2 ;;
    --loadgen) loadgen=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rooms) rooms=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --warm) warm=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "relay-callgrind: unknown argument $1" >&2; exit 2 ;;
  esac
done
relay=${relay:-$build/relay/kelvarin-relay}
loadgen=${loadgen:-$build/bench/loadgen/relay-loadgen}
for tool in valgrind callgrind_control callgrind_annotate curl openssl; do
  command -v "$tool" >/dev/null || { echo "relay-callgrind: $tool is needed" >&2; exit 1; }
done
[[ -x $relay && -x $loadgen ]] || { echo "relay-callgrind: build first (cmake --build --preset test)" >&2; exit 1; }

dir=$(mktemp -d)
relay_pid='' loadgen_pid=''
cleanup() {
  set +e  # a process killed here exits non-zero; every step must still run
  for pid in $loadgen_pid $relay_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT

# Real RSA public keys, as the relay validates them.
for _ in 1 2; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -outform DER | base64 -w0
  echo
done >"$dir/keys.txt"

valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" "$relay" --listen 127.0.0.1:0 --store memory \
  --event-rate 0 --threads 1 --password-failures 0 2>"$dir/relay.err" &
relay_pid=$!
port=''
for _ in $(seq 600); do
  port=$(grep -o 'listening on [^ ]*' "$dir/relay.err" | grep -o '[0-9]*$' || true)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "relay-callgrind: the relay did not start" >&2; cat "$dir/relay.err" >&2; exit 1; }
delivered() { curl -s "http://127.0.0.1:$port/metrics" | awk '$1 == "kelvarin_relay_events_delivered_total" { print $2 }'; }

"$loadgen" --target "127.0.0.1:$port" --keys "$dir/keys.txt" --threads 2 --payload 96 --mode traffic \
  --connections "$connections" --rooms "$rooms" --rates "$rate" --settle 100000 --window 1 --no-stop >"$dir/loadgen.out" 2>&1 &
loadgen_pid=$!
for _ in $(seq 1200); do
  grep -q '"ready"' "$dir/loadgen.out" && break
  sleep 0.1
done
grep -q '"ready"' "$dir/loadgen.out" || { echo "relay-callgrind: the clients did not all join" >&2; exit 1; }
sleep "$warm"

callgrind_control -z "$relay_pid" >/dev/null 2>&1
before=$(delivered)
sleep "$window"
after=$(delivered)
callgrind_control -d "$relay_pid" >/dev/null 2>&1

dump=$(ls -S "$dir"/callgrind.out.* | head -1)
instructions=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
[[ -n $out ]] && cp "$dump" "$out"
count=$((after - before))
((count > 0)) || { echo "relay-callgrind: nothing was delivered in the window" >&2; exit 1; }
echo "relay-callgrind: $connections connections in $rooms rooms, $rate msg/s, ${window} s after ${warm} s:" \
  "$instructions instructions, $count deliveries, $((instructions / count)) instructions per delivered message"
