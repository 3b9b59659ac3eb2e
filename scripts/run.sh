#!/usr/bin/env bash
# Installs what is missing and builds, then:
#  - without arguments, shows corvan-mcp at work: the workspace stand-in serves
#    the demo workspace from a temporary HOME, corvan-mcp runs in HTTP mode
#    against it, a short scripted agent session with the official MCP client
#    prints each tool call, and the URL and token file for your own agent are
#    shown (on a terminal both keep running until Ctrl-C);
#  - with arguments, runs the server with them, e.g. `-mode stdio` (it then
#    waits for an MCP client on standard input).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh" >&2

if (($# > 0)); then
  "$ROOT/scripts/build.sh" -DCORVAN_BUILD_TESTS=OFF >&2
  exec "$ROOT/build/src/corvan-mcp" "$@"
fi

echo "== build" >&2
"$ROOT/scripts/build.sh" -DCORVAN_BUILD_TESTS=OFF -DCORVAN_BUILD_TOOLS=ON >&2
MCP_BIN="$ROOT/build/src/corvan-mcp"
SIM_BIN="$ROOT/build/tools/workspace_sim/corvan-workspace-sim"

E2E="$ROOT/tests/e2e"
if [[ ! "$E2E/node_modules/.package-lock.json" -nt "$E2E/package-lock.json" ]]; then
  echo "== install the MCP client (npm ci)" >&2
  (cd "$E2E" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi

DEMO_HOME="$(mktemp -d "${TMPDIR:-/tmp}/corvan-demo.XXXXXX")"
PIDS=()
cleanup() {
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$DEMO_HOME"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until FILE holds a line matching PATTERN; fails when PID ends first
# or after ten seconds.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3"
  for _ in $(seq 100); do
    if grep -q "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

echo "== start the workspace stand-in (demo seed, HOME=$DEMO_HOME)"
"$SIM_BIN" --home "$DEMO_HOME" --seed "$ROOT/tools/workspace_sim/demo-seed.json" \
  >"$DEMO_HOME/workspace.log" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$DEMO_HOME/workspace.log" '^listening on ' "$!"; then
  cat "$DEMO_HOME/workspace.log" >&2
  echo "the workspace stand-in did not start" >&2
  exit 1
fi
sed 's/^/   /' "$DEMO_HOME/workspace.log"

# Port 7878 when it is free, else any free port.
PORT="${CORVAN_DEMO_PORT:-7878}"
for attempt in 1 2 3; do
  echo "== start corvan-mcp -mode http -port $PORT"
  HOME="$DEMO_HOME" "$MCP_BIN" -mode http -port "$PORT" 2>"$DEMO_HOME/mcp.log" &
  MCP_PID=$!
  if wait_for_line "$DEMO_HOME/mcp.log" 'MCP server listening on' "$MCP_PID"; then
    PIDS+=("$MCP_PID")
    break
  fi
  kill "$MCP_PID" 2>/dev/null || true
  wait "$MCP_PID" 2>/dev/null || true
  if ((attempt == 3)) || ! grep -q 'failed to bind port' "$DEMO_HOME/mcp.log"; then
    cat "$DEMO_HOME/mcp.log" >&2
    echo "corvan-mcp did not start" >&2
    exit 1
  fi
  echo "   port $PORT is taken; trying a free one"
  PORT="$(free_port)"
done
sed 's/^/   /' "$DEMO_HOME/mcp.log"

URL="http://127.0.0.1:$PORT/sse"
TOKEN_FILE="$DEMO_HOME/.corvan/mcp.token"

echo "== scripted agent session"
node "$E2E/demo.mjs" --url "$URL" --token-file "$TOKEN_FILE"

cat <<EOF

== connect your own agent
While the demo runs, any MCP client can use it:
  MCP URL (HTTP with Server-Sent Events):  $URL
  header on every request:                 Authorization: Bearer <token>
  token file:                              $TOKEN_FILE
                                           (cat it to see the token)
For a stdio agent, launch $MCP_BIN -mode stdio
with the environment variable HOME=$DEMO_HOME so it finds the demo workspace.
README.md shows the setup for Claude Code, Claude Desktop, Cursor, VS Code, Gemini CLI
and Codex, and how to use the real Corvan app instead of the stand-in.
EOF

if [[ -t 0 && -t 1 ]]; then
  echo
  echo "The stand-in and corvan-mcp keep running: press Ctrl-C to stop both and remove $DEMO_HOME."
  wait "${PIDS[@]}"
else
  echo "(not on a terminal, so both stop now)"
fi
