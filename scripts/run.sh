#!/usr/bin/env bash
# Installs what is missing, builds, and opens the desktop window; the page in it saves the
# daemon's configuration and starts, stops, restarts and checks the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# A first run gets the daemon's sample configuration, so that starting it from the window works at once.
[ -f "$HOME/.velmora/tandrel.toml" ] || build/apps/tandrel/tandrel init
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velmora_desktop opens a window, but no DISPLAY or WAYLAND_DISPLAY is set." >&2
  echo "Run this from a desktop session (or, to run it unseen: xvfb-run -a scripts/run.sh)." >&2
  exit 1
fi
exec build/apps/desktop/shell/velmora_desktop
