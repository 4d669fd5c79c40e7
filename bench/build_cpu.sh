#!/usr/bin/env bash
# Clean-build cost of the native programs at two commits, measured in one run on this machine:
# CPU seconds (user+sys of `cmake --build` in a fresh folder) for each, then new/old.
#   bench/build_cpu.sh OLD_REV [NEW_REV] [extra cmake options...]
# The page is built once (here) and copied into both trees, so both embed the same page.
set -euo pipefail
cd "$(dirname "$0")/.."
old_rev=${1:?usage: bench/build_cpu.sh OLD_REV [NEW_REV] [cmake options...]}
new_rev=${2:-HEAD}
shift $(( $# >= 2 ? 2 : 1 ))
[ -d apps/desktop/dist ] || scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/var/tmp}/build_cpu.XXXXXX")
# A build that fails leaves its work tree behind in the folder; prune forgets it.
trap 'rm -rf "$work"; git worktree prune' EXIT

build() {  # rev name [cmake options...]: a clean build, its "CPU-s wall-s" in $work/name.cpu
  local rev=$1 name=$2 src="$work/$2-src" bin="$work/$2-build"
  shift 2
  git worktree add -q --detach "$src" "$rev"
  cp -r apps/desktop/dist "$src/apps/desktop/"
  [ -d apps/desktop/dist-local ] && cp -r apps/desktop/dist-local "$src/apps/desktop/"
  cmake -S "$src" -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING "$@" >/dev/null
  /usr/bin/time -f '%U %S %e' -o "$work/$name.time" cmake --build "$bin" -j"$(nproc)" >"$work/$name.log" 2>&1 \
    || { echo "build of $rev failed:" >&2; tail -20 "$work/$name.log" >&2; exit 1; }
  git worktree remove --force "$src"
  awk '{printf "%.0f %.0f\n", $1 + $2, $3}' "$work/$name.time" >"$work/$name.cpu"
}

build "$old_rev" old "$@"
build "$new_rev" new "$@"
read -r old_cpu old_wall <"$work/old.cpu"
read -r new_cpu new_wall <"$work/new.cpu"
echo "old $(git rev-parse --short "$old_rev"): ${old_cpu} CPU-s (${old_wall} s wall)"
echo "new $(git rev-parse --short "$new_rev"): ${new_cpu} CPU-s (${new_wall} s wall)"
awk -v n="$new_cpu" -v o="$old_cpu" 'BEGIN { printf "new/old: %.2f\n", n / o }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
