#!/usr/bin/env bash
# Configures and builds the native programs (and the page, when present, before the shell embeds it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f apps/desktop/package.json ]; then
  (cd apps/desktop && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
