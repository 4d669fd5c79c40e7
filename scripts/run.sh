#!/usr/bin/env bash
# The whole road on this machine: installs what is missing, builds only what it runs (the local
# flavour of the desktop program and the daemon), then starts the stand-in of the relay and the
# account server on loopback and opens the window wired to it (scripts/local-road.sh).
# Ctrl-C or closing the window ends everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velmora_desktop opens a window, but no DISPLAY or WAYLAND_DISPLAY is set." >&2
  echo "Run this from a desktop session (or, to run it unseen: xvfb-run -a scripts/run.sh)." >&2
  exit 1
fi
scripts/setup.sh run
# The build's progress in a few lines: make's line per file is folded into one line per tenth of
# the way; every other line (the page's, CMake's notices, a compiler's message) passes.
scripts/build.sh velmora_desktop_local velmora_desktop_sidecar | awk '
  match($0, /^\[ *[0-9]+%\]/) {
    tenth = int(substr($0, 2, RLENGTH - 3) / 10)
    if (tenth > shown && /Building|Linking/) { shown = tenth; print "build: " tenth * 10 "%"; fflush() }
    next
  }
  { print; fflush() }'
exec scripts/local-road.sh
