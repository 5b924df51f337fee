#!/bin/sh
# Installs the Debian packages the Windows build and its Wine runs need; a no-op when all are
# present. The libraries themselves come from Debian's source packages (build-deps.sh).
set -e
PACKAGES="cmake ninja-build make pkg-config g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev wine64 dpkg-dev debian-archive-keyring autoconf automake libtool googletest
  xz-utils python3"
[ "${1:-}" = "--gui" ] && PACKAGES="$PACKAGES qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  xvfb xauth fonts-noto-cjk python3-openpyxl openbox xdotool imagemagick curl"
exec "$(dirname "$0")/../install-deps.sh" $PACKAGES
