#!/usr/bin/env bash
# Builds the page (the production page and the local road's, before the shell embeds them),
# configures, and builds the native programs: all targets, or only the targets named.
#   scripts/build.sh                     everything, tests and benchmarks included
#   scripts/build.sh TARGET...           only these targets and what they need
#   VELMORA_WERROR=ON scripts/build.sh   compiler warnings are errors (scripts/test.sh); the build
#                                        folder keeps the setting until it is given again
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f apps/desktop/package.json ]; then
  (cd apps/desktop && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } &&
    npm run --silent build && npm run --silent build:local)
fi
# --log-level=NOTICE leaves out CMake's own progress, not the lines that name the embedded pages.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_LOCAL_ROAD=ON \
  ${VELMORA_WERROR:+-DVELMORA_WERROR="$VELMORA_WERROR"} --log-level=NOTICE
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
