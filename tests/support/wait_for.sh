# Sourced by the test scripts that start the stand-in and the server.

# Waits until `file` holds a line matching `pattern`; prints the match.
wait_for() {
  local file="$1" pattern="$2" what="$3"
  for _ in $(seq 100); do
    if grep -Eo "$pattern" "$file" 2>/dev/null | head -n 1; then return 0; fi
    sleep 0.1
  done
  echo "$what did not start:" >&2
  cat "$file" >&2
  return 1
}
