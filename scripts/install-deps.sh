#!/usr/bin/env bash
# Installs what building and testing corvan-mcp needs, skipping what is there.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  clang-16 libc++-16-dev libc++abi-16-dev googletest
  nodejs npm
)

BREW_PACKAGES=(cmake ninja ccache pkg-config boost curl utf8proc googletest node)

if [[ "$(uname -s)" == "Darwin" ]]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is needed to install the dependencies on macOS: see https://brew.sh, then run" >&2
    echo "  brew install ${BREW_PACKAGES[*]}" >&2
    exit 1
  fi
  missing=()
  for pkg in "${BREW_PACKAGES[@]}"; do
    brew list --versions "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]} > 0)); then
    echo "Installing with Homebrew: ${missing[*]}"
    brew install "${missing[@]}"
  fi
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
