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
browser=no
for arg in "$@"; do
  case "$arg" in
    --ci)
      # Sanitizer and fuzzer builds use clang's runtimes.
      packages+=(clang-16 libclang-rt-16-dev)
      browser=yes ;;
    --browser) browser=yes ;;
  esac
done
if [ "$browser" = yes ]; then
  # The desk page's tests drive Debian's Chromium from Node.
  packages+=(chromium)
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$browser" = yes ]; then
  # playwright-core as the lockfile pins it; it never fetches a browser of its own.
  dir="$(dirname "$0")/../tests/browser"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
