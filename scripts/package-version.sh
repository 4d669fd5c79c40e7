#!/usr/bin/env bash
# Prints the Debian package's version for a tree (this one by default). A release build keeps the
# manifest's version exactly; every other build is a snapshot that sorts after it and after every
# earlier snapshot: VERSION+gitDATE.COMMIT, DATE the commit's time (UTC, to the second), or the time
# of the build when the tree holds changes not committed.
# A release build is one of a commit that carries the tag vVERSION (the manifest's version) in a tree
# without such changes. A tree outside git (a source archive) is packaged with the manifest's version.
#   scripts/package-version.sh [TREE]
set -euo pipefail
tree="$(realpath "${1:-$(dirname "$0")/..}")"
version="$(node -p 'require(process.argv[1]).version' "$tree/apps/desktop/shell/manifest.json")"

if ! git -C "$tree" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  echo "$version"
  exit 0
fi
changed="$(git -C "$tree" status --porcelain --untracked-files=no)"
if [ -z "$changed" ] && git -C "$tree" tag --points-at HEAD | grep -qx "v$version"; then
  echo "$version"
  exit 0
fi
if [ -n "$changed" ]; then
  when="$(date -u +%s)"
else
  when="$(git -C "$tree" log -1 --format=%ct HEAD)"
fi
echo "$version+git$(date -u -d "@$when" +%Y%m%d%H%M%S).$(git -C "$tree" rev-parse --short=12 HEAD)"
