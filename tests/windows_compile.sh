#!/bin/sh
# Syntax-checks the Windows forms of the platform seams with the MinGW cross compiler.
set -e
cxx="$1"; src="$2"
# The date library's headers, without the rest of the build machine's /usr/include.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
[ -d /usr/include/date ] && ln -s /usr/include/date "$inc/date"
found=0
for f in "$src"/internal/platform/*_win.cpp "$src"/internal/platform/*_common.cpp; do
  [ -e "$f" ] || continue
  found=1
  echo "checking $f"
  "$cxx" -std=c++20 -fsyntax-only -I"$src" -isystem "$inc" "$f"
done
[ "$found" = 1 ] || { echo "no Windows sources found"; exit 1; }
