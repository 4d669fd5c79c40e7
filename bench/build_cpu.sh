#!/usr/bin/env bash
# Clean-build cost of the native programs at two commits, measured in one run on this machine:
# CPU seconds (user+sys of `cmake --build` in a fresh folder) for each, then new/old.
#   bench/build_cpu.sh OLD_REV [NEW_REV] [extra cmake options...]
# Both trees build at the same time, each on half the cores, so that both meet the same load: on a
# shared machine the cost of the same build drifts by a fifth from one quarter of an hour to the next.
# The page is built once (here) and copied into both trees, so both embed the same page.
set -euo pipefail
cd "$(dirname "$0")/.."
old_rev=${1:?usage: bench/build_cpu.sh OLD_REV [NEW_REV] [cmake options...]}
new_rev=${2:-HEAD}
shift $(( $# >= 2 ? 2 : 1 ))
[ -d apps/desktop/dist ] || scripts/build.sh >/dev/null
work=$(mktemp -d "${TMPDIR:-/var/tmp}/build_cpu.XXXXXX")
trap 'rm -rf "$work"; git worktree prune' EXIT
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))

configure() {  # rev name [cmake options...]
  local rev=$1 name=$2 src="$work/$2-src" bin="$work/$2-build"
  shift 2
  git worktree add -q --detach "$src" "$rev"
  cp -r apps/desktop/dist "$src/apps/desktop/"
  [ -d apps/desktop/dist-local ] && cp -r apps/desktop/dist-local "$src/apps/desktop/"
  cmake -S "$src" -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING "$@" >/dev/null
}

build() {  # name: the clean build, timed
  local bin="$work/$1-build"
  /usr/bin/time -f '%U %S %e' -o "$work/$1.time" cmake --build "$bin" -j"$jobs" >"$work/$1.log" 2>&1 \
    || { tail -20 "$work/$1.log" >&2; return 1; }
}

cpu_and_wall() {  # name -> "CPU-s wall-s"
  awk '{printf "%.0f %.0f\n", $1 + $2, $3}' "$work/$1.time"
}

configure "$old_rev" old "$@"
configure "$new_rev" new "$@"
build old & old_pid=$!
build new & new_pid=$!
wait "$old_pid"
wait "$new_pid"
read -r old_cpu old_wall < <(cpu_and_wall old)
read -r new_cpu new_wall < <(cpu_and_wall new)
echo "old $(git rev-parse --short "$old_rev"): ${old_cpu} CPU-s (${old_wall} s wall, -j${jobs})"
echo "new $(git rev-parse --short "$new_rev"): ${new_cpu} CPU-s (${new_wall} s wall, -j${jobs})"
awk -v n="$new_cpu" -v o="$old_cpu" 'BEGIN { printf "new/old: %.2f\n", n / o }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
