#!/usr/bin/env bash
# Builds the page (the production page and the local road's, before the shell embeds them) when it is
# missing or older than its sources, configures, and builds the native programs: all targets, or only
# the targets named.
#   scripts/build.sh                     everything, tests and benchmarks included
#   scripts/build.sh TARGET...           only these targets and what they need
#   VELMORA_WERROR=ON scripts/build.sh   compiler warnings are errors (scripts/test.sh); the build
#                                        folder keeps the setting until it is given again
set -euo pipefail
cd "$(dirname "$0")/.."

# What the built page is made of: its sources, its packages and the build settings it reads.
page_is_fresh() {
  local built="apps/desktop/$1/index.html"
  [ -f "$built" ] || return 1
  [ -z "$(find apps/desktop/src apps/desktop/public apps/desktop/index.html apps/desktop/vite.config.ts \
    apps/desktop/tsconfig.json apps/desktop/package.json apps/desktop/package-lock.json packages/protocol/src \
    velmora.settings.json -newer "$built" -print -quit)" ]
}

if [ -f apps/desktop/package.json ]; then
  if page_is_fresh dist && page_is_fresh dist-local; then
    echo "page: up to date"
  else
    echo "page: building (apps/desktop/dist and dist-local)"
    log="$(mktemp)"
    trap 'rm -f "$log"' EXIT
    if ! (cd apps/desktop && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } &&
      npm run --silent build && npm run --silent build:local) >"$log" 2>&1; then
      cat "$log"
      echo "page: the build failed" >&2
      exit 1
    fi
  fi
fi
# --log-level=NOTICE leaves out CMake's own progress, not the lines that name the embedded pages.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_LOCAL_ROAD=ON \
  ${VELMORA_WERROR:+-DVELMORA_WERROR="$VELMORA_WERROR"} --log-level=NOTICE
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
