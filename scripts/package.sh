#!/usr/bin/env bash
# Makes the two packages from the install layout: the Debian package (dependencies from the programs'
# libraries, and the fonts the page's text needs), versioned per build by scripts/package-version.sh
# (a release keeps the manifest's version), and the update package, the program folder as the updater
# installs it, named by the manifest's version. Signing the update package is the release's own step
# (minisign with the release key), outside the build.
#   scripts/package.sh                      builds the shipped programs, packages into build/packages/
#   scripts/package.sh --from BUILD [OUT]   packages the programs already built in BUILD (into OUT)
# VELMORA_MAINTAINER names the Debian package's maintainer.
set -euo pipefail
tree="$(realpath "$(dirname "$0")/..")"

build="$tree/build"
prebuilt=no
if [ "${1:-}" = "--from" ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/package.sh [--from BUILD [OUT]]" >&2; exit 2; }
  build="$(realpath "$2")"
  prebuilt=yes
  shift 2
fi
out="$(realpath -m "${1:-$build/packages}")"
cd "$tree"
if [ "$prebuilt" = no ]; then
  scripts/setup.sh build
  scripts/build.sh velmora_desktop tandrel
fi
maintainer="${VELMORA_MAINTAINER:-Velmora <packages@velmora.example>}"

manifest_field() {
  node -e 'const m = require(process.argv[1]);
           process.stdout.write(String(process.argv[2].split(".").reduce((o, k) => o[k], m)))' \
    "$tree/apps/desktop/shell/manifest.json" "$1"
}
version="$(manifest_field version)"
package_version="$(scripts/package-version.sh "$tree")"
name="$(manifest_field package.name)"
summary="$(manifest_field package.description)"

umask 022
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
# The launcher links into the program folder.
programs="$(dirname "$(readlink -f "$root/usr/bin/velmora")")"
mkdir -p "$out"

# The Debian package.
release_date="$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
doc="$root/usr/share/doc/$name"
mkdir -p "$doc"
node scripts/package-copyright.mjs > "$doc/copyright"
if [ "$package_version" = "$version" ]; then build_kind="Release"; else build_kind="Snapshot build"; fi
printf '%s (%s) unstable; urgency=medium\n\n  * %s %s.\n\n -- %s  %s\n' \
  "$name" "$package_version" "$build_kind" "$package_version" "$maintainer" "$release_date" |
  gzip -9n > "$doc/changelog.gz"

mkdir -p "$stage/shlibs/debian" "$root/DEBIAN"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$stage/shlibs/debian/control"
depends="$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$programs"/* | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
cat > "$root/DEBIAN/control" <<EOF
Package: $name
Version: $package_version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends, fonts-noto-cjk | fonts-wqy-microhei
Recommends: fonts-noto-color-emoji
Section: net
Priority: optional
Description: $summary
 Members of shared chat rooms summon AI agents that run on their own
 computers, watch them work in a terminal view, steer them, and approve
 held-back runs with a signature made on their own device.
 .
 The package holds the desktop window, velmora, and its daemon, tandrel.
EOF
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
deb="$out/${name}_${package_version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

# The update package: the program folder's entries at the top of the archive.
update="$out/${name}_${version}_linux-$(uname -m).tar.gz"
mapfile -t entries < <(cd "$programs" && ls -A)
tar --owner=0 --group=0 --numeric-owner -C "$programs" -czf "$update" "${entries[@]}"

echo "Debian package: $deb"
echo "update package: $update (sign it with the release key: minisign -S -m $(basename "$update"))"
