#!/usr/bin/env bash
# Drives corvan-mcp with a second real client, the MCP Inspector CLI (pinned
# in package.json and package-lock.json), against the workspace stand-in and
# its demo workspace: over stdio, over HTTP with Server-Sent Events (/sse)
# with the bearer header, and over Streamable HTTP (/mcp). Each check lists
# the tools or calls one and looks at the result. Exits non-zero when one
# fails.
#
# Needs a build in build/ (or BUILD_DIR) that includes the stand-in.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
MCP_BIN="${CORVAN_MCP_BIN:-$BUILD_DIR/src/corvan-mcp}"
SIM_BIN="${CORVAN_SIM_BIN:-$BUILD_DIR/tools/workspace_sim/corvan-workspace-sim}"

echo "== MCP Inspector CLI (stdio, SSE, Streamable HTTP)"
if [[ ! "$HERE/node_modules/.package-lock.json" -nt "$HERE/package-lock.json" ]]; then
  (cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
# The Inspector needs Node 22; the package brings its own, found first here.
export PATH="$HERE/node_modules/.bin:$PATH"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The Inspector keeps a catalogue and OAuth state under HOME: a scratch one,
# so a developer's own is neither read nor written.
export HOME="$WORK"
export MCP_STORAGE_DIR="$WORK/inspector"
export MCP_INSPECTOR_OAUTH_STATE_PATH="$WORK/inspector/oauth.json"

# shellcheck source=../support/wait_for.sh
source "$ROOT/tests/support/wait_for.sh"

WORKSPACE="$WORK/workspace"
mkdir -p "$WORKSPACE"
"$SIM_BIN" --home "$WORKSPACE" --seed "$ROOT/tools/workspace_sim/demo-seed.json" \
  >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/sim.log" 'listening on 127\.0\.0\.1:[0-9]+' "workspace stand-in" >/dev/null

# The HTTP-mode server reads its token from a file, as the README advises.
PORT="$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')"
TOKEN="$(node -e 'console.log(require("crypto").randomUUID())')"
(umask 077 && echo "$TOKEN" >"$WORK/token")
HOME="$WORKSPACE" "$MCP_BIN" -mode http -port "$PORT" -token-file "$WORK/token" \
  2>"$WORK/mcp.log" &
PIDS+=($!)
wait_for "$WORK/mcp.log" "listening on http://127\.0\.0\.1:$PORT" "corvan-mcp" >/dev/null
BASE="http://127.0.0.1:$PORT"
BEARER="Authorization: Bearer $TOKEN"

ALL_TOOLS='create_environment create_folder create_request create_variable delete_environment
  delete_folder delete_request delete_variable list_environments list_folders modify_request
  modify_variable move_items move_variable read_docker_logs read_environment read_folder
  read_response read_terminal_logs rename_environment rename_item send_request'
READING_TOOLS='list_environments list_folders read_docker_logs read_environment read_folder
  read_response read_terminal_logs'
PETSTORE='9b2f6c1e-3d4a-4f5b-8c6d-7e8f9a0b1c2d'

# Runs the Inspector with the arguments after `--` and checks its exit status
# and, with JavaScript `test` over `result` (the parsed result), its output.
passed=0
failed=0
check() {
  local name="$1" want_status="$2" test="$3"
  shift 4  # the name, the status, the test and "--"
  local status=0
  mcp-inspector --cli "$@" --format json >"$WORK/out" 2>"$WORK/err" || status=$?
  local why=""
  if [[ "$status" != "$want_status" ]]; then
    why="exit status $status, expected $want_status"
  elif ! RESULT_TEST="$test" node -e '
      const out = require("fs").readFileSync(process.argv[1], "utf8");
      const result = out ? JSON.parse(out).result : undefined;
      process.exit(eval(process.env.RESULT_TEST) ? 0 : 1);' "$WORK/out"; then
    why="the output fails: $test"
  fi
  if [[ -z "$why" ]]; then
    echo "pass  $name"
    passed=$((passed + 1))
  else
    echo "FAIL  $name ($why)"
    head -c 2000 "$WORK/out"
    echo
    tail -n 5 "$WORK/err"
    failed=$((failed + 1))
  fi
}
names() {  # the JavaScript test that the listed tool names are exactly these
  echo "result.tools.map((t) => t.name).sort().join(' ') === '$(echo $1)'"
}
text_has() {  # the JavaScript test that a text result holds this text
  echo "!result.isError && result.content[0].text.includes('$1')"
}

stdio=("$MCP_BIN" -mode stdio)
stdio_env=(-e "HOME=$WORKSPACE")
check "stdio: tools/list" 0 "$(names "$ALL_TOOLS")" \
  -- "${stdio[@]}" -- "${stdio_env[@]}" --method tools/list
check "stdio: tools/call list_folders" 0 "$(text_has '"name":"Petstore API"')" \
  -- "${stdio[@]}" -- "${stdio_env[@]}" --method tools/call --tool-name list_folders
check "stdio -read-only: tools/list" 0 "$(names "$READING_TOOLS")" \
  -- "${stdio[@]}" -read-only -- "${stdio_env[@]}" --method tools/list
check "stdio -read-only: tools/call delete_folder finds no such tool" 5 "result === undefined" \
  -- "${stdio[@]}" -read-only -- "${stdio_env[@]}" --method tools/call \
  --tool-name delete_folder --tool-args-json "{\"folder_id\":\"$PETSTORE\"}"

check "SSE: tools/list" 0 "$(names "$ALL_TOOLS")" \
  -- --transport sse --server-url "$BASE/sse" --header "$BEARER" --method tools/list
check "SSE: tools/call read_folder" 0 "$(text_has '"name":"List pets"')" \
  -- --transport sse --server-url "$BASE/sse" --header "$BEARER" --method tools/call \
  --tool-name read_folder --tool-args-json "{\"folder_id\":\"$PETSTORE\"}"
check "SSE: a wrong token is refused" 3 "result === undefined" \
  -- --transport sse --server-url "$BASE/sse" --header "Authorization: Bearer wrong" \
  --stored-auth-only --method tools/list

check "/mcp: tools/list" 0 "$(names "$ALL_TOOLS")" \
  -- --transport http --server-url "$BASE/mcp" --header "$BEARER" --method tools/list
check "/mcp: tools/call list_environments" 0 "$(text_has '"name":"Staging"')" \
  -- --transport http --server-url "$BASE/mcp" --header "$BEARER" --method tools/call \
  --tool-name list_environments
check "/mcp: a wrong token is refused" 3 "result === undefined" \
  -- --transport http --server-url "$BASE/mcp" --header "Authorization: Bearer wrong" \
  --stored-auth-only --method tools/list

# The token was read from the file and is never shown.
if grep -qF "$TOKEN" "$WORK/mcp.log"; then
  echo "FAIL  the server's log shows the token"
  failed=$((failed + 1))
fi

echo "inspector: $passed passed, $failed failed"
[[ "$failed" -eq 0 ]]
