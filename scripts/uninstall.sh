#!/usr/bin/env bash
# Removes an install for one user, `cmake --install build --prefix PREFIX`, by the record the install
# wrote in its program folder: the files and links it names, the program folder itself (the updater
# may have added to it), and the folders the install made, once they are empty. Everything else in
# the prefix stays as it was.
#   scripts/uninstall.sh [PREFIX]       ~/.local by default
set -euo pipefail
prefix="$(realpath -m "${1:-$HOME/.local}")"
record="$prefix/lib/velmora/installed-files"
if [ ! -f "$record" ]; then
  echo "uninstall: no install in $prefix ($record is missing)" >&2
  exit 1
fi

files=()
folders=()
while read -r kind path; do
  # Only paths inside the prefix.
  case "/$path/" in
    *"/../"* | "//"*) echo "uninstall: $record names $path, outside $prefix" >&2; exit 1 ;;
  esac
  case "$kind" in
    file) files+=("$path") ;;
    folder) folders+=("$path") ;;
    *) echo "uninstall: $record holds an unknown line: $kind $path" >&2; exit 1 ;;
  esac
done < "$record"

for path in "${files[@]}"; do
  rm -f -- "$prefix/$path"
done
rm -rf -- "$(dirname "$record")"
# The deepest folders first, each only when nothing else has been put there.
printf '%s\n' "${folders[@]}" | awk '{ print gsub("/", "/") "\t" $0 }' | sort -rn | cut -f2- |
  while read -r folder; do
    if [ -n "$folder" ] && [ -d "$prefix/$folder" ]; then
      rmdir --ignore-fail-on-non-empty -- "$prefix/$folder"
    fi
  done
echo "uninstall: removed Velmora from $prefix"
