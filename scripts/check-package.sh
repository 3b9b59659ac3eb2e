#!/usr/bin/env bash
# Unpacks a package made by scripts/package.sh and checks that its binary
# runs on its own: it prints its version and answers an initialize over stdio
# (from an empty HOME), and on Linux it loads nothing but the C library.
set -euo pipefail
TARBALL="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

tar -xzf "$TARBALL" -C "$WORK"
BIN="$(find "$WORK" -path '*/bin/corvan-mcp' -type f)"
VERSION="$(sed -n 's/^project(corvan-mcp VERSION \([0-9.]*\).*/\1/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")"

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

[[ "$("$BIN" -version)" == "corvan-mcp $VERSION" ]] || fail "-version printed $("$BIN" -version)"
ANSWER="$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' |
  HOME="$WORK" "$BIN" -mode stdio)"
grep -qF "\"serverInfo\":{\"name\":\"corvan\",\"version\":\"$VERSION\"}" <<<"$ANSWER" ||
  fail "initialize answered: $ANSWER"
find "$WORK" -name 'corvan-mcp.1' | grep -q . || fail "no man page"

if [[ "$(uname -s)" == "Linux" ]]; then
  # libcurl is opened at run time; at load time only glibc's own libraries.
  OTHERS="$(ldd "$BIN" | grep -vE 'linux-vdso|ld-linux|/libc\.so|/libm\.so|/libdl\.so|/libpthread\.so|/librt\.so' || true)"
  [[ -z "$OTHERS" ]] || fail "loads more than glibc: $OTHERS"
fi
echo "package ok: $(basename "$TARBALL") ($("$BIN" -version))"
