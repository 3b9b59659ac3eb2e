#!/usr/bin/env bash
# Builds corvan-mcp in Release and packs its install tree (the binary, its
# man page and the README) as a .tar.gz in build-package/, with CPack.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-package}"

"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVAN_BUILD_TESTS=OFF \
  -DCORVAN_BUILD_TOOLS=OFF "$@" >/dev/null
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && cpack -G TGZ >/dev/null)
ls "$BUILD_DIR"/corvan-mcp-*.tar.gz
