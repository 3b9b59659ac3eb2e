#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the format check;
# the unit, protocol and end-to-end suites; the build and unit and protocol
# suites against clang and libc++ (macOS's standard library); the package;
# the concurrency tests under ThreadSanitizer; a short run of each fuzzer;
# and the unit, protocol and end-to-end suites again against the
# AddressSanitizer + UndefinedBehaviorSanitizer builds. Warnings are errors
# in every build here.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"
MACOS=false
if [[ "$(uname -s)" == "Darwin" ]]; then MACOS=true; fi

"$ROOT/scripts/install-deps.sh"

build() {
  local dir="$1"
  shift
  BUILD_DIR="$ROOT/$dir" "$ROOT/scripts/build.sh" -DCORVAN_WERROR=ON "$@"
}

if command -v clang-format >/dev/null 2>&1; then
  echo "== format check (clang-format)"
  (cd "$ROOT" && find src tests tools bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror)
fi

echo "== build and test (RelWithDebInfo)"
# Tests and tools switched on explicitly: scripts/run.sh builds the same
# folder without the tests.
build build -DCORVAN_BUILD_TESTS=ON -DCORVAN_BUILD_TOOLS=ON
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
"$ROOT/tests/conformance/run.sh"

# The end-to-end suite needs Node 20 or later; where the system's is older
# (Debian 12 ships 18), the Node 22 the conformance step installed runs it.
NODE_BIN=node
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' 2>/dev/null; then
  NODE_BIN="$ROOT/tests/conformance/node_modules/.bin/node"
fi

echo "== end-to-end tests (official MCP client, corvan-mcp, workspace stand-in)"
(
  cd "$ROOT/tests/e2e"
  npm ci --no-audit --no-fund --loglevel=error
  CORVAN_MCP_BIN="${CORVAN_MCP_BIN:-$ROOT/build/src/corvan-mcp}" \
    CORVAN_SIM_BIN="${CORVAN_SIM_BIN:-$ROOT/build/tools/workspace_sim/corvan-workspace-sim}" \
    "$NODE_BIN" --test
)

if ! $MACOS; then
  # On macOS every build above already uses libc++.
  echo "== build and test with clang and libc++ (the standard library of macOS)"
  CXX=clang++-16 build build-libcxx -DCMAKE_CXX_COMPILER=clang++-16 -DCORVAN_LIBCXX=ON \
    -DCORVAN_STATIC_DEPS=OFF -DCORVAN_BUILD_TESTS=ON -DCORVAN_BUILD_TOOLS=ON
  ctest --test-dir "$ROOT/build-libcxx" --output-on-failure -j "$JOBS"
fi

echo "== package (install tree as .tar.gz)"
"$ROOT/scripts/package.sh" -DCORVAN_WERROR=ON
"$ROOT/scripts/check-package.sh" "$ROOT"/build-package/corvan-mcp-*.tar.gz

# A second real client: the MCP Inspector CLI over stdio, SSE and /mcp.
"$ROOT/tests/inspector/run.sh"

echo "== concurrency tests (ThreadSanitizer)"
build build-tsan -DCORVAN_TSAN=ON -DCORVAN_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/corvan_tests" \
  --gtest_brief=1 \
  --gtest_filter='StdioTest.*:ClientTest.*:ProtocolTest.Cancel*:SendRequestTest.*:Http*:Streamable*:Stop.*'

if ! $MACOS; then
  # Apple's clang has no libFuzzer.
  echo "== fuzzing (libFuzzer, ${FUZZ_SECONDS:=60} s per target)"
  CXX=clang++ build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCORVAN_FUZZ=ON \
    -DCORVAN_BUILD_TESTS=OFF -DCORVAN_BUILD_TOOLS=OFF
  for target in message records; do
    corpus="$(mktemp -d)"
    cp "$ROOT/tests/fuzz/corpus/$target/"* "$corpus/"
    "$ROOT/build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -max_len=65536 \
      -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
fi

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build-asan -DCORVAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"

echo "== end-to-end tests against the sanitizer builds"
reports="$(mktemp -d)"
(
  cd "$ROOT/tests/e2e"
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    CORVAN_MCP_BIN="$ROOT/build-asan/src/corvan-mcp" \
    CORVAN_SIM_BIN="$ROOT/build-asan/tools/workspace_sim/corvan-workspace-sim" \
    "$NODE_BIN" --test
)
# A leak found when a server exits, or a finding in a server a test has
# already left, fails no test: its report fails the run.
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  echo "sanitizer reports from the end-to-end run (above)" >&2
  exit 1
fi
rm -rf "$reports"
