#!/usr/bin/env bash
# Installs the build tree into a temporary root and checks that exactly the program, its
# desktop entry and its theme icons land there, and that the entry is valid; then makes the
# Debian package of the same tree: lintian finds no error in it, and its changelog's latest
# entry is the package's version.
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
expected=$(
    echo usr/bin/tallyhawk
    echo usr/share/applications/tallyhawk.desktop
    echo usr/share/icons/hicolor/scalable/apps/tallyhawk.svg
    for s in 16 22 24 32 48 64 128 256; do
        echo "usr/share/icons/hicolor/${s}x$s/apps/tallyhawk.png"
    done
)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||')
if ! diff <(sort <<<"$expected") <(sort <<<"$actual"); then
    echo "install_check: the installed files differ from the expected ones (< expected, > installed)" >&2
    exit 1
fi
for s in 16 22 24 32 48 64 128 256; do
    got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${s}x$s/apps/tallyhawk.png")
    [ "$got" = "${s}x$s" ] || { echo "install_check: the ${s}px icon is $got" >&2; exit 1; }
done
desktop-file-validate "$root/usr/share/applications/tallyhawk.desktop"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null
deb=$(echo "$tmp"/deb/*.deb)
[ -f "$deb" ] || { echo "install_check: cpack made no package" >&2; exit 1; }
# Its findings are printed; errors fail the test.
lintian --fail-on error "$deb" || {
    echo "install_check: lintian finds errors in $(basename "$deb")" >&2
    exit 1
}
version=$(dpkg-deb -f "$deb" Version)
latest=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tallyhawk/changelog.gz | gzip -dc |
    head -n1)
[[ $latest == "tallyhawk ($version) "* ]] || {
    echo "install_check: the changelog's latest entry is not version $version: $latest" >&2
    exit 1
}
