#!/usr/bin/env bash
# Checks formatting and lints (scripts/lint.sh), then builds everything and
# runs every test suite: C++ (GoogleTest), JavaScript
# (node:test), the page in Chromium, the real host under Xvfb, the relay with
# socket.io-client, then the C++ suites and the suites that drive the real
# host again under ASan + UBSan, the relay's unit and integration suites under
# ThreadSanitizer, then the relay's decoders under libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset test >/dev/null
# Before the build, so a formatting difference or a finding fails in minutes;
# clang-tidy needs only the configured compile commands.
scripts/lint.sh build/test
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$(( jobs < 4 ? 4 : jobs ))"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# C++ suites with LeakSanitizer; the host-driving JavaScript suites with leak
# checks off (see tests/CMakeLists.txt).
ctest --preset asan -L '^(gtest|drives-host)$' -j "$jobs"

# The relay alone under ThreadSanitizer, within its own time budget (seconds).
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
timeout "${TSAN_BUDGET:-900}" ctest --preset tsan -j "$jobs"

# The relay's decoders under libFuzzer (clang), briefly.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} relay/fuzz/run.sh
echo "fuzz: no crashes"
