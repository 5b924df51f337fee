#!/bin/sh
# Cross-builds the libraries of the core (everything but Qt) for 64-bit Windows from Debian's
# source packages, once: each lands in $PICORI_WIN_CACHE/win64/<package>_<version>-r<recipe>/
# and is reused while its source version and recipe stay the same.
# Usage: build-deps.sh OUT.cmake   writes the CMake settings that point a build at them.
set -e
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/common.sh"
out="$1"
[ -n "$out" ] || { echo "usage: $0 OUT.cmake" >&2; exit 2; }
JOBS="${JOBS:-$(nproc)}"
TOOLCHAIN="$repo/cmake/mingw-w64-x86_64.cmake"
CC="$TARGET-gcc-posix"

"$here/fetch-sources.sh" libzip expat pugixml utf8proc libsodium curl nlohmann-json3 \
  howardhinnant-date tzdata cpp-httplib

prefixes=""
log_dir="$PICORI_WIN_CACHE/logs"
mkdir -p "$log_dir" "$PICORI_WIN_CACHE/win64"

# build NAME RECIPE_FUNCTION REVISION: runs the recipe in a scratch folder unless its prefix is
# done. Bump a recipe's revision when a change to it changes what it installs.
build() {
  pkg="$1"; recipe="$2"; RECIPE="$3"
  version=$(source_version "$pkg")
  src="$PICORI_WIN_CACHE/src/${pkg}_$version"
  prefix="$PICORI_WIN_CACHE/win64/${pkg}_$version-r$RECIPE"
  prefixes="$prefixes $prefix"
  [ -f "$prefix/.done" ] && return 0
  echo "building $pkg $version for Windows"
  started=$(date +%s)
  FIXUP=""
  rm -rf "$prefix" "$PICORI_WIN_CACHE/work/$pkg"
  mkdir -p "$PICORI_WIN_CACHE/work/$pkg"
  # Not under `if`: there `set -e` would not stop a recipe at its first failing step.
  set +e
  (set -e; cd "$PICORI_WIN_CACHE/work/$pkg"; $recipe) >"$log_dir/$pkg.log" 2>&1
  rc=$?
  set -e
  if [ $rc != 0 ]; then
    tail -40 "$log_dir/$pkg.log" >&2
    echo "building $pkg failed; the whole log: $log_dir/$pkg.log" >&2
    exit 1
  fi
  rm -rf "$PICORI_WIN_CACHE/work/$pkg"
  echo "  $pkg: $(( $(date +%s) - started )) s"
  touch "$prefix/.done"
}

cmake_build() {  # SOURCE_DIR CMAKE_ARGS...: configure, build and install a CMake project
  dir="$1"; shift
  cmake -S "$dir" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_PREFIX_PATH="$(echo $prefixes | tr ' ' ';')" "$@"
  [ -z "$FIXUP" ] || $FIXUP
  cmake --build build -j "$JOBS"
  cmake --install build
}

# A static library on Windows needs its consumers to say so (no dllimport): pkg-config carries it.
add_cflag() {  # PC_FILE FLAG
  sed -i "s|^Cflags:\(.*\)|Cflags:\1 $2|" "$1"
}

r_zlib_check() {  # zlib comes from libz-mingw-w64-dev, not from a source build
  test -f /usr/$TARGET/lib/libz.a
}

r_libzip() {
  cmake_build "$src" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  add_cflag "$prefix/lib/pkgconfig/libzip.pc" -DZIP_STATIC
}

expat_config_fix() {  # Debian's patches test `XML_DTD == 1`, as the autotools build defines it
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/; s/^#define XML_NS$/#define XML_NS 1/' build/expat_config.h
}

r_expat() {
  FIXUP=expat_config_fix
  cmake_build "$src/expat" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
}

r_pugixml() {
  cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF
}

r_utf8proc() {  # one C file: compiled directly, with a pkg-config file that marks it static
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  $CC -O2 -DUTF8PROC_STATIC -c "$src/utf8proc.c" -o utf8proc.o
  $TARGET-gcc-ar-posix rcs "$prefix/lib/libutf8proc.a" utf8proc.o
  cp "$src/utf8proc.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: UTF8 processing
Version: ${version%%-*}
Libs: -L\${prefix}/lib -lutf8proc
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
PC
}

r_libsodium() {  # Debian's source carries no generated configure script
  cp -a "$src" tree
  (cd tree && ./autogen.sh -s)
  ./tree/configure --host=$TARGET --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-pie CC="$CC"
  make -j "$JOBS"
  make install
  add_cflag "$prefix/lib/pkgconfig/libsodium.pc" -DSODIUM_STATIC
}

r_curl() {
  cmake_build "$src" -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY=/usr/$TARGET/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$TARGET/include
}

r_json() {
  cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

r_date() {  # the tz library reads an IANA tzdata folder that the program names at start-up
  cmake_build "$src" -DBUILD_TZ_LIB=ON -DMANUAL_TZ_DB=ON -DUSE_SYSTEM_TZ_DB=OFF -DENABLE_DATE_TESTING=OFF
}

r_httplib() {  # the original single header (Debian's binary package ships a split, compiled one)
  mkdir -p "$prefix/include"
  cp "$src/httplib.h" "$prefix/include/"
}

r_tzdata() {  # the source text files are what the date library parses
  mkdir -p "$prefix/tzdata"
  cp "$src/version" "$prefix/tzdata/"
  # Without comments: the library's reader takes an indented comment after a zone's last line
  # for one more line of that zone.
  for f in africa antarctica asia australasia backward etcetera europe northamerica southamerica \
    leapseconds; do
    sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' "$src/$f" >"$prefix/tzdata/$f"
  done
  "$here/windows-zones.sh" >"$prefix/tzdata/windowsZones.xml"
}

r_googletest() {
  cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}

r_zlib_check
build libzip r_libzip 1
build expat r_expat 1
build pugixml r_pugixml 1
build utf8proc r_utf8proc 1
build libsodium r_libsodium 1
build curl r_curl 1
build nlohmann-json3 r_json 1
build howardhinnant-date r_date 1
build cpp-httplib r_httplib 1
build tzdata r_tzdata 2
# googletest has no source package here: it is keyed by the installed libgtest-dev.
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || dpkg-query -W -f='${Version}' libgtest-dev)
mkdir -p "$PICORI_WIN_CACHE/src/googletest_$gtest_version" && touch "$PICORI_WIN_CACHE/src/googletest_$gtest_version/.unpacked"
build googletest r_googletest 1

# The settings a Windows build of this repository starts from.
tz_prefix=$(for p in $prefixes; do echo $p; done | grep '/tzdata_')
mkdir -p "$(dirname "$out")"
cat >"$out.new" <<CMAKE
set(CMAKE_TOOLCHAIN_FILE "$TOOLCHAIN" CACHE FILEPATH "")
set(CMAKE_PREFIX_PATH "$(echo $prefixes | tr ' ' ';')" CACHE STRING "")
set(PICORI_WIN_TZDATA "$tz_prefix/tzdata" CACHE PATH "")
CMAKE
if cmp -s "$out.new" "$out"; then rm "$out.new"; else mv "$out.new" "$out"; fi
