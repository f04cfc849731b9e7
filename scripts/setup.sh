#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, only what is
# missing: Debian packages through apt-get (with sudo when not root), npm
# packages from the committed package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # C++ format and static checks (.clang-format, .clang-tidy)
  clang-format clang-tidy
  # relay
  libboost-dev libboost-program-options-dev libssl-dev libsqlite3-dev libsystemd-dev libhiredis-dev liburing-dev
  # relay cluster tests: a real Redis, started by the tests themselves
  redis-server
  # host
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev zlib1g-dev
  # the page's emoji (the room's lock sign)
  fonts-noto-color-emoji
  # host, Windows cross build: MinGW-w64 (posix threads), windres, zlib; wine
  # runs the result's start-up
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64
  # shared
  nlohmann-json3-dev libgtest-dev googletest
  # tests: display (and what it shows), browser, WebDriver, secret service
  xvfb xauth x11-apps chromium webkit2gtk-driver gnome-keyring dbus dbus-x11 libsecret-tools
  # tests: real key presses on the display (reload shortcuts, the keyring's
  # unlock prompt) and locking the keyring (gdbus)
  xdotool libglib2.0-bin
  # packaging checks
  dpkg-dev lintian systemd desktop-file-utils
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# Node.js may come from elsewhere with its own npm; Debian's only when absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  "${SUDO[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when node_modules was not installed from this exact lock file.
lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ "$(cat node_modules/.kelvarin-lock-hash 2>/dev/null)" != "$lock_hash" ]]; then
  echo "setup: installing npm packages" >&2
  npm ci --no-audit --no-fund
  echo "$lock_hash" > node_modules/.kelvarin-lock-hash
fi
