#!/usr/bin/env bash
# The static checks CI fails on, for the directories that are clean for them:
#   C++         clang-format (.clang-format) and clang-tidy (.clang-tidy)
#   JavaScript  ESLint (eslint.config.js) and Prettier (.prettierrc.json)
# A directory joins its list once it is clean; the rest of the tree follows.
#
# Usage: scripts/lint.sh [BUILD_DIR]
#   BUILD_DIR   a configured build (default build/test) whose
#               compile_commands.json clang-tidy reads; configuring is enough.
# LINT_JOBS sets clang-tidy's parallelism (default: every core).
#
# clang-tidy sees the sources that build on this platform: the Windows-only
# files are held to the format check and to the cross build's warnings.
set -euo pipefail
cd "$(dirname "$0")/.."

# Formatting covers all the C++. clang-tidy covers the code the products are
# built from: the whole tree is clean for it, but the test and benchmark
# sources (GoogleTest, and Beast in the relay's, in every unit) would add
# minutes to a two-core CI run; run `CPP_TIDY_DIRS="host/tests relay bench"
# scripts/lint.sh`-style checks by hand after changing them.
CPP_FORMAT_DIRS=(host lib relay bench)
read -r -a CPP_TIDY_DIRS <<<"${CPP_TIDY_DIRS:-host/src lib relay/src}"
# The static analyser (clang-analyzer-*) is two thirds of clang-tidy's time
# on a unit that instantiates Boost.Asio and Beast (about 50 s against 16 s
# in deep mode, most of it spent following calls into Boost), which on two
# cores put the whole CI run over its time budget. It runs over the
# application code, in shallow mode (every function of ours path by path,
# following only small calls: clang-tidy as a whole a third quicker); the
# Socket.IO library (relay/src/sio) gets every other check and is exercised
# under ASan, UBSan, TSan and the fuzzers. After a larger change, run it
# deep and everywhere by hand:
#   LINT_ANALYZER_MODE=deep LINT_ANALYZER_DIRS="host lib relay/src" scripts/lint.sh
read -r -a LINT_ANALYZER_DIRS <<<"${LINT_ANALYZER_DIRS:-host/src lib relay/src/app}"
analyzer_mode=${LINT_ANALYZER_MODE:-shallow}
[[ $analyzer_mode == deep || $analyzer_mode == shallow ]] ||
  { echo "lint: LINT_ANALYZER_MODE is deep or shallow, not $analyzer_mode" >&2; exit 2; }
JS_DIRS=(bench tools src tests relay/tests)

build=${1:-build/test}
jobs=${LINT_JOBS:-$(nproc)}
failed=()

cpp_files=()
mapfile -t cpp_files < <(git ls-files -- "${CPP_FORMAT_DIRS[@]}" | grep -E '\.(cpp|hpp|h)$')

echo "lint: clang-format over ${#cpp_files[@]} files in ${CPP_FORMAT_DIRS[*]}"
clang-format --dry-run --Werror "${cpp_files[@]}" || failed+=(clang-format)

# Every translation unit of the build under these directories, generated
# sources (in the build directory) aside.
if [[ ! -f $build/compile_commands.json ]]; then
  echo "lint: $build/compile_commands.json is missing: configure first (cmake --preset test)" >&2
  exit 1
fi
source_dirs=$(printf '%s|' "${CPP_TIDY_DIRS[@]/#/$PWD/}")
units=()
mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  grep -E "^(${source_dirs%|})/" | sort -u)
echo "lint: clang-tidy over ${#units[@]} translation units, $jobs at a time (analyser: $analyzer_mode)"
# One output file per unit, shown whole when the unit has findings: parallel
# runs do not interleave their lines.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
analyzer_dirs=$(printf '%s|' "${LINT_ANALYZER_DIRS[@]/#/$PWD/}")
export analyzer_pattern="^(${analyzer_dirs%|})/" analyzer_mode
tidy_one() {
  local log checks=()
  log=$1/$(echo "$3" | tr / _).log
  if [[ $3 =~ $analyzer_pattern ]]; then
    checks=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang "--extra-arg=mode=$analyzer_mode")
  else
    checks=(--checks=-clang-analyzer-*)
  fi
  clang-tidy -p "$2" --quiet --warnings-as-errors='*' "${checks[@]}" "$3" >"$log" 2>&1 || { cat "$log"; return 1; }
}
export -f tidy_one
start=$SECONDS
printf '%s\0' "${units[@]}" | xargs -0 -r -n 1 -P "$jobs" bash -c 'tidy_one "$@"' _ "$out" "$build" ||
  failed+=(clang-tidy)
echo "lint: clang-tidy took $((SECONDS - start)) s"

echo "lint: ESLint and Prettier over ${JS_DIRS[*]}"
node_modules/.bin/eslint --max-warnings 0 "${JS_DIRS[@]}" || failed+=(eslint)
node_modules/.bin/prettier --check --log-level warn "${JS_DIRS[@]}" || failed+=(prettier)

if ((${#failed[@]})); then
  echo "lint: failed: ${failed[*]} (clang-format -i, eslint --fix and prettier --write fix most of it)" >&2
  exit 1
fi
echo "lint: clean"
