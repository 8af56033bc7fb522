#!/usr/bin/env bash
# Installs the build tree into a temporary root and checks that exactly the program, its
# desktop entry and its theme icons land there, and that the entry is valid.
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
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
