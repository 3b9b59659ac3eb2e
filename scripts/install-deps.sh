#!/usr/bin/env bash
# Installs what building and testing corvan-mcp needs, skipping what is there.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs npm
)

if [[ "$(uname -s)" == "Darwin" ]]; then
  echo "On macOS, install the dependencies with Homebrew:"
  echo "  brew install cmake ninja ccache pkg-config boost curl utf8proc googletest node"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "No apt-get here: install ${DEBIAN_PACKAGES[*]} (or your system's equivalents) by hand." >&2
  exit 0
fi

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  # node and npm may come from elsewhere than Debian's packages
  if [[ "$pkg" == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
  if [[ "$pkg" == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ "$(id -u)" != 0 ]]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
