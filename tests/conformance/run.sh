#!/usr/bin/env bash
# Runs the official MCP conformance suite against the Streamable HTTP endpoint
# (/mcp) of corvan-mcp in HTTP mode, backed by the workspace stand-in. Only
# the server scenarios that apply to a server offering tools alone are run;
# the rest are listed as not applicable. Exits non-zero when one fails.
#
# Needs a build in build/ (or BUILD_DIR) that includes the stand-in. The
# runner cannot send a bearer token, so it talks to a small proxy that adds
# the server's token to every request and passes the rest through unchanged.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

# Scenarios for what the server offers: initialize, ping, tools/list, and the
# Origin check. The tools-call-* scenarios call test tools of their own
# (test_simple_text, ...) that are not in this catalogue.
APPLICABLE=(server-initialize ping tools-list dns-rebinding-protection)

echo "== MCP conformance (Streamable HTTP)"
(cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
NODE="$HERE/node_modules/.bin/node"
RUNNER=("$NODE" "$HERE/node_modules/@modelcontextprotocol/conformance/dist/index.js")

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=../support/wait_for.sh
source "$ROOT/tests/support/wait_for.sh"

mkdir -p "$WORK/home"
"$BUILD_DIR/tools/workspace_sim/corvan-workspace-sim" --home "$WORK/home" >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/sim.log" 'listening on 127\.0\.0\.1:[0-9]+' "workspace stand-in" >/dev/null

PORT="$("$NODE" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')"
TOKEN="$("$NODE" -e 'console.log(require("crypto").randomUUID())')"
HOME="$WORK/home" "$BUILD_DIR/src/corvan-mcp" -mode http -port "$PORT" -token "$TOKEN" \
  2>"$WORK/mcp.log" &
PIDS+=($!)
wait_for "$WORK/mcp.log" "listening on http://127\.0\.0\.1:$PORT" "corvan-mcp" >/dev/null

CORVAN_MCP_TOKEN="$TOKEN" "$NODE" "$HERE/token_proxy.mjs" "http://127.0.0.1:$PORT" \
  >"$WORK/proxy.log" 2>&1 &
PIDS+=($!)
URL="$(wait_for "$WORK/proxy.log" 'http://127\.0\.0\.1:[0-9]+' "token proxy")/mcp"

failed=()
for scenario in "${APPLICABLE[@]}"; do
  if "${RUNNER[@]}" server --url "$URL" --scenario "$scenario" -o "$WORK/results" \
    >"$WORK/$scenario.log" 2>&1; then
    echo "pass  $scenario"
  else
    echo "FAIL  $scenario"
    cat "$WORK/$scenario.log"
    failed+=("$scenario")
  fi
done

echo "not applicable (a server with tools only):"
"${RUNNER[@]}" list --server | sed -n 's/^ *- \([^ ]*\).*/\1/p' | while read -r scenario; do
  [[ " ${APPLICABLE[*]} " == *" $scenario "* ]] || echo "  $scenario"
done

echo "conformance: $((${#APPLICABLE[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
