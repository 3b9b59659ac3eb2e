#!/usr/bin/env bash
# Builds corvan-mcp, the workspace stand-in and the benchmark driver in Release
# into build-bench/, runs the benchmarks and saves the table in
# bench/results.md. Options go to the driver: --runs N (default 5), --quick
# (a tenth of the calls), --out FILE.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVAN_BUILD_TESTS=OFF \
  -DCORVAN_BUILD_TOOLS=ON -DCORVAN_BUILD_BENCH=ON >/dev/null
ninja -C "$BUILD" -j2 corvan-mcp corvan-workspace-sim corvan-bench corvan-bench-floor
LABEL="commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$ROOT" status --porcelain -- src 2>/dev/null)" ]; then LABEL="$LABEL (src modified)"; fi
exec "$BUILD/bench/corvan-bench" --server "$BUILD/src/corvan-mcp" --floor "$BUILD/bench/corvan-bench-floor" \
  --sim "$BUILD/tools/workspace_sim/corvan-workspace-sim" --out "$ROOT/bench/results.md" \
  --label "$LABEL, Release build" "$@"
