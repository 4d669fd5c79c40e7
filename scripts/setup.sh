#!/usr/bin/env bash
# Installs what each use of the tree needs on Debian 12, by purpose; quiet and quick when all of it
# is present.
#   scripts/setup.sh build   compilers, CMake and the libraries: the page and the two programs
#                            (scripts/build.sh velmora_desktop tandrel, scripts/package.sh)
#   scripts/setup.sh run     build, and what the local road runs with (scripts/run.sh)
#   scripts/setup.sh test    build, and what the tests are linked and run with (scripts/test.sh, and
#                            scripts/build.sh of every target)
#   scripts/setup.sh style   the format and lint tools (scripts/check-style.sh)
#   scripts/setup.sh         all of them
set -euo pipefail

build=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libbrotli-dev libarchive-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # Configuring the tree finds the test framework and the signature tool of the updater's tests.
  libgtest-dev libgmock-dev minisign
  # ... and the window tests' own X client (covering the window, answering its boxes with key presses).
  libx11-dev libxtst-dev
  nodejs npm
)
# The page's Chinese text and its emoji (the bell, the approval card's icon): the Debian package
# depends on the first and recommends the second.
fonts=(fonts-wqy-microhei fonts-noto-color-emoji)
run=(openssl "${fonts[@]}")
test=(
  lld sqlite3 xvfb xauth chromium openssl minisign "${fonts[@]}"
  # The window tests' private session bus, and the manual pages' rendering.
  dbus-daemon man-db
  # Real keyboard input in the window tests.
  xdotool
  # The install layout's checks and the Debian package's.
  desktop-file-utils appstream lintian
)
# clang-tidy 16: 14 cannot compile libstdc++ 12's std::expected.
style=(clang-format-14 clang-tidy-16)

[ $# -gt 0 ] || set -- build run test style
packages=()
for purpose in "$@"; do
  case "$purpose" in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${build[@]}" "${run[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") ;;
    style) packages+=("${style[@]}") ;;
    *) echo "usage: scripts/setup.sh [build|run|test|style]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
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
