#!/bin/sh
# Cross-builds Qt (Core, Gui, Widgets and the windows platform plugin) for 64-bit Windows from
# Debian's qt6-base source, once, into $PICORI_WIN_CACHE/win64/qt6-base_<version>-r<recipe>/.
# Qt's host tools (moc, rcc, uic) are those of Debian's qt6-base-dev. Takes about 20 minutes on two
# busy cores; prints the prefix when done.
set -e
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/common.sh"
JOBS="${JOBS:-$(nproc)}"
RECIPE=2

"$here/fetch-sources.sh" qt6-base
version=$(source_version qt6-base)
src="$PICORI_WIN_CACHE/src/qt6-base_$version"
prefix="$PICORI_WIN_CACHE/win64/qt6-base_$version-r$RECIPE"
if [ -f "$prefix/.done" ]; then echo "$prefix"; exit 0; fi

work="$PICORI_WIN_CACHE/work/qt6-base"
log="$PICORI_WIN_CACHE/logs/qt6-base.log"
mkdir -p "$work" "$(dirname "$log")"
echo "building qt6-base $version for Windows (log: $log)" >&2
started=$(date +%s)
# Kept between runs: an interrupted build goes on where it stopped.
{
  # Sized for a download: -Os, and no FreeType (Windows draws text with its own engines), PDF,
  # ODF or Markdown writers, which the program does not use.
  # tabletevent off: the dfsg tarball drops src/3rdparty/wintab, which the windows plugin needs
  # for it. OpenGL stays on (dynamic): 6.4.2's windows plugin does not build without it.
  cmake -S "$src" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DPICORI_STATIC_RUNTIME=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_optimize_size=ON -DFEATURE_freetype=OFF -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF \
    -DFEATURE_textmarkdownreader=OFF -DFEATURE_textmarkdownwriter=OFF
  cmake --build "$work" -j "$JOBS"
  cmake --install "$work"
} >"$log" 2>&1 || { tail -40 "$log" >&2; echo "building qt6-base failed; the whole log: $log" >&2; exit 1; }
touch "$prefix/.done"
rm -rf "$work"
echo "  qt6-base: $(( $(date +%s) - started )) s" >&2
echo "$prefix"
