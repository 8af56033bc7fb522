#!/usr/bin/env bash
# Installs the build tree into a temporary root and checks that exactly the program, its sound
# and keyring modules, its desktop entry, its manual page and its theme icons land there, that the entry is
# valid and names IMAP and TLS, and that the page reads without a warning; then makes the Debian
# package of the same tree: lintian finds no error in it and has nothing to say about a manual
# page, its description names IMAP and TLS, and its changelog's latest entry is the package's
# version.
#   install_check.sh BUILD_DIR MODULE_DIR
set -euo pipefail
build=$1
module_dir=$2  # where the modules go, below the prefix
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
expected=$(
    echo usr/bin/tallyhawk
    echo "usr/$module_dir/libtallyhawk-sound.so"
    echo "usr/$module_dir/libtallyhawk-keyring.so"
    echo usr/share/applications/tallyhawk.desktop
    echo usr/share/man/man1/tallyhawk.1.gz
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
entry=$root/usr/share/applications/tallyhawk.desktop
desktop-file-validate "$entry"
grep -q '^Keywords=.*;imap;' "$entry" && grep -q '^Keywords=.*;tls;' "$entry" &&
    grep -q '^Comment=.*IMAP.*TLS' "$entry" || {
    echo "install_check: the desktop entry does not name IMAP and TLS" >&2
    exit 1
}
page=$root/usr/share/man/man1/tallyhawk.1.gz
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "install_check: the manual page: $warnings" >&2; exit 1; }
gzip -dc "$page" | grep -q '^\.TH TALLYHAWK 1 .*"Tallyhawk [0-9]' || {
    echo "install_check: the manual page has no version in its title" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null
deb=$(echo "$tmp"/deb/*.deb)
[ -f "$deb" ] || { echo "install_check: cpack made no package" >&2; exit 1; }
# Its findings are printed; errors fail the test, and so does any about the manual page.
findings=$(lintian --fail-on error "$deb") || {
    echo "$findings"
    echo "install_check: lintian finds errors in $(basename "$deb")" >&2
    exit 1
}
[ -z "$findings" ] || echo "$findings"
if grep -E ': (no-manual-page|manpage-[a-z-]+)' <<<"$findings"; then
    echo "install_check: lintian finds fault with the manual page" >&2
    exit 1
fi
# What the program loads at first use instead of linking is named all the same: the TLS library,
# libcurl, and the keyring library behind the keyring module.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libssl libcurl libqt6keychain; do
    grep -q "\b$needed" <<<"$depends" || {
        echo "install_check: the package does not depend on $needed: $depends" >&2
        exit 1
    }
done
description=$(dpkg-deb -f "$deb" Description)
grep -q IMAP <<<"$description" && grep -q TLS <<<"$description" || {
    echo "install_check: the package description does not name IMAP and TLS: $description" >&2
    exit 1
}
version=$(dpkg-deb -f "$deb" Version)
latest=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tallyhawk/changelog.gz | gzip -dc |
    head -n1)
[[ $latest == "tallyhawk ($version) "* ]] || {
    echo "install_check: the changelog's latest entry is not version $version: $latest" >&2
    exit 1
}
