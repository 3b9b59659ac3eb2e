#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, protocol and
# end-to-end suites; the suites again under AddressSanitizer +
# UndefinedBehaviorSanitizer; the concurrency tests under ThreadSanitizer; and
# a short run of each fuzzer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

"$ROOT/scripts/install-deps.sh"

echo "== build and test (RelWithDebInfo)"
BUILD_DIR="$ROOT/build" "$ROOT/scripts/build.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
"$ROOT/tests/conformance/run.sh"

echo "== concurrency tests (ThreadSanitizer)"
BUILD_DIR="$ROOT/build-tsan" "$ROOT/scripts/build.sh" -DCORVAN_TSAN=ON -DCORVAN_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/corvan_tests" \
  --gtest_brief=1 \
  --gtest_filter='StdioTest.*:ClientTest.*:ProtocolTest.Cancel*:SendRequestTest.*:Http*'

echo "== fuzzing (libFuzzer, ${FUZZ_SECONDS:=60} s per target)"
BUILD_DIR="$ROOT/build-fuzz" CXX=clang++ "$ROOT/scripts/build.sh" -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVAN_FUZZ=ON -DCORVAN_BUILD_TESTS=OFF -DCORVAN_BUILD_TOOLS=OFF
for target in message records; do
  corpus="$(mktemp -d)"
  cp "$ROOT/tests/fuzz/corpus/$target/"* "$corpus/"
  "$ROOT/build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -max_len=65536 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
BUILD_DIR="$ROOT/build-asan" "$ROOT/scripts/build.sh" -DCORVAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"
