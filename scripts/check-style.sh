#!/usr/bin/env bash
# Checks the tree's style: the formatting of the native sources (clang-format) and of the page and
# the stand-in (Prettier), the native programs' lints (clang-tidy over the daemon's and the desktop
# program's sources, with the build folder's compile commands) and the page's (ESLint).
#   scripts/check-style.sh                 every check
#   scripts/check-style.sh CHECK...        only these: format, tidy, eslint
# Prints one line per check; the findings only when a check fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format tidy eslint)

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
failed=0
report() {  # NAME COMMAND...: runs the command, shows its findings if it fails
  local name="$1"
  shift
  if "$@" >"$log" 2>&1; then
    echo "style: $name clean"
  else
    cat "$log"
    echo "style: $name found the above" >&2
    failed=1
  fi
}
page_packages() {
  (cd apps/desktop && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; })
}

# Names the files that need formatting: `clang-format-14 -i FILE`, or `npx prettier --write FILE` in
# apps/desktop, formats one.
check_format() {
  local native status=0
  native="$(git ls-files -z '*.cpp' '*.hpp' | xargs -0 -n 16 -P "$(nproc)" clang-format-14 --dry-run 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)"
  if [ -n "$native" ]; then
    echo "$native" | sed 's/^/[clang-format] /'
    status=1
  fi
  (cd apps/desktop && npx prettier --check --log-level warn .) || status=1
  return "$status"
}
# clang cannot compile Beast's TLS teardown in Boost 1.81 (an ambiguous call), so the one file that
# instantiates it is left to g++.
check_tidy() {
  [ -f build/compile_commands.json ] || { echo "no build/compile_commands.json: run scripts/build.sh first"; return 1; }
  run-clang-tidy-16 -p build -quiet -j "$(nproc)" '^(?!.*/websocket_tls\.cpp$).*/apps/(tandrel|desktop/shell)/src/'
}
check_eslint() { (cd apps/desktop && npm run --silent lint); }

for check in "${checks[@]}"; do
  case "$check" in
    format) page_packages && report "formatting (clang-format, Prettier)" check_format ;;
    tidy) report "clang-tidy" check_tidy ;;
    eslint) page_packages && report "ESLint" check_eslint ;;
    *) echo "check-style: unknown check '$check' (format, tidy, eslint)" >&2; exit 2 ;;
  esac
done
exit "$failed"
