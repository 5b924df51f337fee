# Shared settings of the Windows build scripts; sourced, not run.
PICORI_WIN_CACHE="${PICORI_WIN_CACHE:-/var/cache/picori-win64}"
TARGET=x86_64-w64-mingw32
export PICORI_WIN_CACHE

# The versions of a source package in the private lists, newest first.
source_versions() {
  apt-cache -o Dir::Etc::SourceList="$PICORI_WIN_CACHE/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$PICORI_WIN_CACHE/apt/lists" -o Dir::Cache="$PICORI_WIN_CACHE/apt/cache" \
    showsrc "$1" 2>/dev/null | awk -v p="$1" '$1=="Package:"{ok=($2==p)} ok&&$1=="Version:"{print $2}' |
    sort -Vru
}

# The version fetch-sources.sh unpacked (the newest one the archive could deliver).
source_version() {
  for d in "$PICORI_WIN_CACHE/src/$1"_*/.unpacked; do
    [ -f "$d" ] && basename "$(dirname "$d")" | sed "s/^$1_//"
  done | sort -V | tail -1
}
