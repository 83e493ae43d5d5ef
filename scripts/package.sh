#!/usr/bin/env bash
# Builds the Debian package build/zarn-vezu_<version>_<arch>.deb from the app's own build
# (build/, as scripts/build.sh makes it): the program with the page embedded, its desktop entry
# (which also handles zarn-desk:// links), icons, AppStream metadata, the manual page made from
# --help, and the documentation Debian asks for. The version comes from CMakeLists.txt alone.
# Installs what it needs; safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" "$root/scripts/deps.txt" "$root/scripts/package-deps.txt"
ZARN_APP_ONLY=1 "$root/scripts/build.sh" > /dev/null
build="$root/build"
stage="$build/package-root"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr > /dev/null
bin="$stage/usr/bin/zarn-desk"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$bin"
version="$("$bin" --version | awk '{print $2}')"
arch="$(dpkg --print-architecture)"

# Icons: the scalable one is installed by CMake; the usual sizes are drawn from it.
for size in 16 24 32 48 64 128 256 512; do
  dir="$stage/usr/share/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" "$root/packaging/dev.zarn.desk.svg" -o "$dir/dev.zarn.desk.png"
done

mkdir -p "$stage/usr/share/man/man1"
"$root/scripts/make-manpage.sh" "$bin" | gzip -9n > "$stage/usr/share/man/man1/zarn-desk.1.gz"

doc="$stage/usr/share/doc/zarn-vezu"
mkdir -p "$doc"
cp "$root/packaging/copyright" "$doc/copyright"
date="$(date -R -d "$(git -C "$root" log -1 --format=%cI 2>/dev/null || date -Iseconds)")"
printf 'zarn-vezu (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Zarn Vezu team <team@zarn.invalid>  %s\n' \
  "$version" "$version" "$date" | gzip -9n > "$doc/changelog.gz"

# Runtime dependencies from the libraries the program links, plus the data it reads at run time:
# the speech model of the offline wake phrase. Never a -dev package.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: zarn-vezu\n\nPackage: zarn-vezu\nArchitecture: any\n' > "$work/debian/control"
shlibs="$(cd "$work" && dpkg-shlibdeps -O "$bin" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[[ -n "$shlibs" ]] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
installed="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: zarn-vezu
Version: $version
Architecture: $arch
Maintainer: Zarn Vezu team <team@zarn.invalid>
Installed-Size: $installed
Depends: $shlibs, pocketsphinx-en-us
Recommends: gstreamer1.0-plugins-good, gstreamer1.0-pulseaudio, xdg-desktop-portal
Section: utils
Priority: optional
Description: desktop AI assistant that works with your files and apps
 Zarn Vezu is an assistant in a small window of its own. It answers with the
 model provider you choose, in the cloud or on this computer, and with your
 permission runs commands, edits files, reads the screen and uses your apps.
 It asks before each action, can try a command in a sandbox first, and keeps
 its history, memory and scheduled prompts on this computer.
CONTROL
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr" -type f -exec chmod 0644 {} +
chmod 0755 "$bin"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
out="$build/zarn-vezu_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" > /dev/null
echo "$out"
