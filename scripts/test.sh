#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs the native lints and
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test style
VELMORA_WERROR=ON scripts/build.sh
scripts/check-style.sh format tidy
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
if [ -f apps/desktop/package.json ]; then
  scripts/page-test.sh
fi
