#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, with Debian's own tools:
# cmake --install into the package tree, dpkg-shlibdeps for the libraries' packages,
# dpkg-gencontrol for the control file, dpkg-deb to pack it.
#
# Usage: packaging/build-deb.sh --version V --release-date YYYY-MM-DD --deps DEPS_DIR --output DEB BUILD_DIR
# The build's target deb (make deb) runs it with its own values.
set -euo pipefail
umask 022

usage="usage: build-deb.sh --version V --release-date YYYY-MM-DD --deps DEPS_DIR --output DEB BUILD_DIR"
VERSION="" RELEASE_DATE="" DEPS_DIR="" DEB_FILE=""
while (($# > 1)); do
    case $1 in
        --version) VERSION=$2 ;;
        --release-date) RELEASE_DATE=$2 ;;
        --deps) DEPS_DIR=$2 ;;
        --output) DEB_FILE=$2 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    shift 2
done
[[ $# == 1 && -n $VERSION && -n $RELEASE_DATE && -n $DEPS_DIR && -n $DEB_FILE ]] || { echo "$usage" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)

work=$build/packaging/deb
root=$work/debian/corvane
rm -rf "$work"
mkdir -p "$root/DEBIAN"

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
elves=()
for f in "$root"/usr/lib/corvane/*; do
    [[ $(head -c 4 "$f") == $'\x7fELF' ]] && elves+=("$f")
done
# As Debian strips: no debugging symbols, no compiler notes; the library keeps its dynamic symbols.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "${elves[@]}"

# The two programs share one page; the commands with options have theirs made from their --help
# by help2man, so a page cannot drift from what the command says.
man=$root/usr/share/man/man1
release_epoch=$(date -u -d "$RELEASE_DATE 12:00" +%s)
for command in usr/lib/corvane/corvane-bridge usr/bin/corvane-demo; do
    name=${command##*/}
    [[ -x $root/$command ]] || continue
    SOURCE_DATE_EPOCH=$release_epoch help2man --no-info --version-string="$VERSION" \
        --include "$here/$name.h2m" --output "$man/$name.1" "$root/$command"
done
gzip -9n "$man"/*.1
ln -s corvane-control.1.gz "$man/corvane-spin.1.gz"

# ---- documentation: copyright (ours, then what is linked in) and the changelog --------------
doc=$root/usr/share/doc/corvane
mkdir -p "$doc"
license_paragraph() {  # FILES COPYRIGHT-HOLDER-LINE LICENSE-NAME LICENSE-FILE
    printf '\nFiles: %s\nCopyright: %s\nLicense: %s\n' "$1" "$2" "$3"
    sed -e 's/[[:space:]]*$//' -e 's/^$/./' -e 's/^/ /' "$4"
}
{
    cat "$here/copyright"
    license_paragraph "usr/lib/corvane/libraylib.so.600" "2013-2026 Ramon Santamaria (@raysan5)" \
        "Zlib" "$DEPS_DIR/src/raylib/LICENSE"
    license_paragraph "usr/lib/corvane/libraylib.so.600" "2002-2006 Marcus Geelnard, 2006-2019 Camilla Löwy (GLFW, linked into raylib)" \
        "Zlib" "$DEPS_DIR/src/glfw3/LICENSE.md"
    license_paragraph "usr/lib/corvane/corvane-control usr/lib/corvane/corvane-spin" "2014-2025 Omar Cornut (Dear ImGui, linked in)" \
        "Expat" "$DEPS_DIR/src/imgui/LICENSE.txt"
} >"$doc/copyright"

maintainer=$(sed -n 's/^Maintainer: //p' "$here/control")
mkdir -p "$work/debian"
cat >"$work/debian/changelog" <<CHANGELOG
corvane ($VERSION) unstable; urgency=medium

  * Release $VERSION.

 -- $maintainer  $(LC_ALL=C date -u -R -d "$RELEASE_DATE 12:00")
CHANGELOG
gzip -9n <"$work/debian/changelog" >"$doc/changelog.gz"

# ---- control files --------------------------------------------------------------------------
install -m 0755 "$here/postinst" "$here/postrm" "$root/DEBIAN/"
cp "$here/control" "$work/debian/control"
cd "$work"
# Our libraylib.so.600 lies in this package; dpkg-shlibdeps finds it through $ORIGIN.
dpkg-shlibdeps -Tdebian/corvane.substvars "${elves[@]}"
dpkg-gencontrol -pcorvane -Pdebian/corvane -Tdebian/corvane.substvars
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
find "$root" -type d -exec chmod 0755 {} +

SOURCE_DATE_EPOCH=$release_epoch dpkg-deb --root-owner-group -Zxz -b "$root" "$DEB_FILE" >/dev/null
echo "$DEB_FILE ($(du -k "$DEB_FILE" | cut -f1) KiB)"
