#!/usr/bin/env bash
# Builds everything and runs every test suite: C++ (GoogleTest), JavaScript
# (node:test), the page in Chromium, the real host under Xvfb, the relay with
# socket.io-client, then the C++ suites again under ASan + UBSan, then the
# relay's decoders under libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$(( jobs < 4 ? 4 : jobs ))"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -L gtest -j "$jobs"

# The relay's decoders under libFuzzer (clang), briefly.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} relay/fuzz/run.sh
echo "fuzz: no crashes"
