#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  # the window, and the local-network browser
  libgtk-3-dev libwebkit2gtk-4.1-dev libavahi-client-dev
  # the window's smoke test runs under a virtual display
  xvfb xauth
)
if [ "${1:-}" = "--ci" ]; then
  # Sanitizer and fuzzer builds use clang's runtimes.
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
