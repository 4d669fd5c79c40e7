#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet and quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git lld
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libbrotli-dev libarchive-dev
  libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  # Real keyboard input in the window tests.
  xdotool
  nodejs npm chromium minisign openssl
  # The install layout's checks and the Debian package's (scripts/package.sh).
  desktop-file-utils appstream lintian
  # The style checks (scripts/check-style.sh). clang-tidy 16: 14 cannot compile libstdc++ 12's std::expected.
  clang-format-14 clang-tidy-16
  # The page's Chinese text and its emoji (the bell, the approval card's icon).
  fonts-wqy-microhei fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may carry its own Node and npm; Debian's are only needed where none is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=($(printf '%s\n' "${missing[@]}" | grep -vx -e nodejs -e npm || true))
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
