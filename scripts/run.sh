#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon on the configuration that `tandrel init` writes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
[ -f "$HOME/.velmora/tandrel.toml" ] || build/apps/tandrel/tandrel init
exec build/apps/tandrel/tandrel start
