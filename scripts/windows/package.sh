#!/bin/sh
# `make windows`: build-win64/picori-win64.zip, the program for Windows users: picori.exe, the
# DLLs it needs, Qt's windows platform plugin, Japanese Qt texts, icons, help pages, tzdata and
# はじめに.txt, stripped of debug information (the unstripped files stay in
# build-win64/picori-win64-unstripped/). The first run builds Qt from Debian's source (about 20
# minutes on two cores).
set -e
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/common.sh"
BUILD="${WIN_BUILD:-$repo/build-win64}"
case "$BUILD" in /*) ;; *) BUILD="$repo/$BUILD" ;; esac
JOBS="${JOBS:-$(nproc)}"
APP="$BUILD/app"

"$here/install-deps.sh" --gui
"$here/build-deps.sh" "$BUILD/deps.cmake"
qt=$("$here/build-qt.sh")
libs=$(sed -n 's/^set(CMAKE_PREFIX_PATH "\(.*\)" .*/\1/p' "$BUILD/deps.cmake")
tz=$(sed -n 's/^set(PICORI_WIN_TZDATA "\(.*\)" .*/\1/p' "$BUILD/deps.cmake")

# Qt's DLLs come with their C++ runtime as DLLs: the program shares them rather than carrying
# its own copy.
# Qt's own toolchain file (what its qt-cmake uses) finds Qt and its host tools, then loads ours.
# A build folder first set up with another toolchain file is set up again (its objects stay).
if [ -f "$APP/CMakeCache.txt" ] && ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$qt/lib/cmake/Qt6/qt.toolchain.cmake$" "$APP/CMakeCache.txt"; then
  rm -rf "$APP/CMakeCache.txt" "$APP"/CMakeFiles/[0-9]*
fi
cmake -S "$repo" -B "$APP" -G Ninja -C "$BUILD/deps.cmake" -DCMAKE_PREFIX_PATH="$libs;$qt" \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DPICORI_STATIC_RUNTIME=OFF -DCMAKE_BUILD_TYPE=Release -DPICORI_GUI=ON -DPICORI_TESTS=OFF \
  -DPICORI_BENCH=OFF -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$APP/bin" >"$APP.configure.log" 2>&1 ||
  { tail -40 "$APP.configure.log" >&2; exit 1; }
cmake --build "$APP" -j "$JOBS" --target picori

stage="$BUILD/picori-win64"
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/translations" "$stage/google_app"
cp "$APP/bin/picori.exe" "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/"*.dll "$stage/styles/" 2>/dev/null || true
# The windows' .ico icons; PNG is built into Qt, and the program shows no JPEG or GIF.
mkdir -p "$stage/imageformats"
cp "$qt/plugins/imageformats/qico.dll" "$stage/imageformats/"
cp /usr/share/qt6/translations/qtbase_ja.qm "$stage/translations/"
cp "$repo/google_app/google_1.3.7_icon.ico" "$repo/google_app/google_1.3.7_icon.png" "$stage/google_app/"
cp -r "$repo/google_app/help_images" "$stage/google_app/"
cp -r "$tz" "$stage/tzdata"
# Qt looks for its plugins and translations relative to the program, not where it was built.
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n' >"$stage/qt.conf"
# Notepad on older Windows needs the byte order mark to read UTF-8; CRLF line ends.
{ printf '\357\273\277'; sed 's/$/\r/' "$here/first-steps-ja.txt"; } >"$stage/はじめに.txt"

# Every DLL the program and its plugins import, found among the cross-built ones.
search="$qt/bin $(dirname "$($TARGET-g++-posix -print-libgcc-file-name)") /usr/$TARGET/lib"
copy_imports() {
  for dll in $($TARGET-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$stage/$dll" ] && continue
    for d in $search; do
      if [ -e "$d/$dll" ]; then
        cp "$d/$dll" "$stage/"
        copy_imports "$stage/$dll"
        break
      fi
    done
  done
}
for m in "$stage/picori.exe" "$stage/platforms/"*.dll "$stage/styles/"*.dll "$stage/imageformats/"*.dll; do
  [ -e "$m" ] && copy_imports "$m"
done

# Most of the programs' size is debug information, which users do not need: it is stripped from
# what is shipped. The same files with it stay in picori-win64-unstripped/ for reading the
# addresses of a crash.
rm -rf "$BUILD/picori-win64-unstripped"
cp -r "$stage" "$BUILD/picori-win64-unstripped"
find "$stage" -type f \( -name '*.exe' -o -name '*.dll' \) -exec "$TARGET-strip" --strip-unneeded {} +

# Python's zipfile marks the Japanese names as UTF-8, which Windows' own unzip honours.
rm -f "$BUILD/picori-win64.zip"
(cd "$BUILD" && python3 -c '
import os, sys, zipfile
with zipfile.ZipFile("picori-win64.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk("picori-win64"):
        dirs.sort()
        for f in sorted(files):
            z.write(os.path.join(root, f))
')
echo "$BUILD/picori-win64.zip: $(du -h "$BUILD/picori-win64.zip" | cut -f1)," \
  "$(du -sh "$stage" | cut -f1) unpacked ($(du -sh "$BUILD/picori-win64-unstripped" | cut -f1) unstripped)"
