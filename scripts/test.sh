#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and protocol
# suites, again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

"$ROOT/scripts/install-deps.sh"

echo "== build and test (RelWithDebInfo)"
BUILD_DIR="$ROOT/build" "$ROOT/scripts/build.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
BUILD_DIR="$ROOT/build-asan" "$ROOT/scripts/build.sh" -DCORVAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"
