#!/usr/bin/env bash
# Runs the page's linter, its unit tests, its browser tests (headless Chromium against the
# stand-in on port 8787) and, when the daemon program is built, the end-to-end tests with the
# real daemon.
# Installs the page's packages only when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "page-test: '$*' failed" >&2
    exit 1
  fi
}
passed() { sed 's/\x1b\[[0-9;]*m//g' "$log" | sed -n 's/^ *Tests *\([0-9]*\) passed.*/\1/p' | tail -1; }

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  run npm ci --no-audit --no-fund --loglevel=error
fi
[ -f dist/index.html ] || run npm run --silent build

run npm run --silent lint
run npm test --silent
unit="$(passed)"
run npm run --silent test:browser
browser="$(passed)"
echo "page tests: lint clean; ${unit:-?} unit and ${browser:-?} browser tests passed"

tandrel="${TANDREL_BIN:-$(realpath -m ../../build/apps/tandrel/tandrel)}"
if [ -x "$tandrel" ]; then
  export TANDREL_BIN="$tandrel"
  run npm run --silent test:e2e
  echo "page tests: $(passed) end-to-end tests passed with $tandrel"
else
  echo "page tests: end-to-end tests skipped: no daemon program at $tandrel (build the tandrel target or set TANDREL_BIN)"
fi
