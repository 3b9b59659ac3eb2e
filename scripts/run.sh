#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server with the given options
# (stdio mode by default: it then waits for an MCP client on standard input).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh" >&2
"$ROOT/scripts/build.sh" -DCORVAN_BUILD_TESTS=OFF >&2
exec "$ROOT/build/src/corvan-mcp" "$@"
