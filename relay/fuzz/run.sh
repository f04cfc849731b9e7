#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# short while (FUZZ_SECONDS, default 20). Exits non-zero on any crash.
# Line tables only (-g1): all a crash report's stack needs, and a quicker build.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-20}
build=build/fuzz

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVARIN_FUZZ=ON -DKELVARIN_BUILD_HOST=OFF -DKELVARIN_BUILD_TESTS=OFF >/dev/null
# Protocol decoders (relay/fuzz/<name>_fuzz.cpp -> fuzz_<name>) and the chat
# relay's event validation and room logic (relay/src/app/fuzz/<name>_fuzzer.cpp
# -> relay_<name>_fuzzer).
declare -A binary_of
for source in relay/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  binary_of[fuzz_$name]=$build/relay/fuzz/fuzz_$name
done
# The codecs shared with the host (lib/codec/fuzz/<name>_fuzz.cpp -> fuzz_<name>).
for source in lib/codec/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  binary_of[fuzz_$name]=$build/lib/codec/fuzz_$name
done
for source in relay/src/app/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  binary_of[relay_$name]=$build/relay/src/app/fuzz/relay_$name
done
targets=$(printf '%s\n' "${!binary_of[@]}" | sort)
# shellcheck disable=SC2086
cmake --build "$build" -j "${FUZZ_JOBS:-8}" --target $targets

# One fuzzer per CPU at a time: each is single-threaded, and on a small CI
# machine running them one by one doubles the stage's time.
run_one() {
  local target=$1 corpus="$build/corpus/$1" seeds=relay/fuzz/seeds/${1#fuzz_}
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s" >&2
  # shellcheck disable=SC2046
  if ! "${binary_of[$target]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/$target-" "$corpus" $( [[ -d $seeds ]] && echo "$seeds" ) 2>"$build/$target.log"; then
    echo "fuzz: $target crashed; see $build/$target.log and $build/$target-*" >&2
    tail -n 40 "$build/$target.log" >&2
    return 1
  fi
}

parallel=${FUZZ_PARALLEL:-$(nproc)}
status=0
declare -a running=()
for target in $targets; do
  run_one "$target" &
  running+=($!)
  if (( ${#running[@]} >= parallel )); then
    wait "${running[0]}" || status=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do
  wait "$pid" || status=1
done
exit $status
