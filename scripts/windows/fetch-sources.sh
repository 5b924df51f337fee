#!/bin/sh
# Downloads and unpacks Debian source packages for the Windows build, without touching the
# machine's apt setup: a private sources list, state and cache under $PICORI_WIN_CACHE/apt.
# Usage: fetch-sources.sh PACKAGE...   Prints nothing but errors; the trees land in
# $PICORI_WIN_CACHE/src/<package>_<version>/.
set -e
. "$(dirname "$0")/common.sh"
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE..." >&2; exit 2; }

apt_dir="$PICORI_WIN_CACHE/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$PICORI_WIN_CACHE/src"
list="$apt_dir/sources.list"
# deb-src lines for the same archives (and suites) the machine already installs from: as apt
# reports them, or, before the machine's first `apt-get update`, as its sources files say.
machine_archives() {
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' | sort -u | grep . && return
  python3 - <<'PY'
import glob, re
seen = []
for f in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(f).read().splitlines()
    except OSError:
        continue
    for line in lines:
        line = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
        if len(line) >= 4 and line[0] == "deb":
            seen += [(line[1].rstrip("/"), line[2], c) for c in line[3:]]
for f in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in open(f).read().split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if ":" in line and not line.startswith("#"):
                k, v = line.split(":", 1)
                fields[k.strip().lower()] = v.split()
        if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"])[0] != "no":
            seen += [(u.rstrip("/"), s, c) for u in fields.get("uris", []) for s in fields.get("suites", [])
                     for c in fields.get("components", [])]
for site, suite, component in dict.fromkeys(seen):
    print(site, suite, component)
PY
}
machine_archives | while read -r site release component; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $site $release $component"
  done >"$list.new"
[ -s "$list.new" ] || { echo "no Debian archive found in the apt setup" >&2; exit 1; }
APT="apt-get -q -o Dir::Etc::SourceList=$list -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists=$apt_dir/lists -o Dir::Cache=$apt_dir/cache -o APT::Sandbox::User=root"
# Lists older than a day are fetched again; a fresh cache always fetches.
if ! cmp -s "$list.new" "$list" || [ -z "$(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null)" ]; then
  mv "$list.new" "$list"
  $APT update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log" >&2; exit 1; }
else
  rm -f "$list.new"
fi

for pkg in "$@"; do
  versions=$(source_versions "$pkg")
  [ -n "$versions" ] || { echo "no source package $pkg" >&2; exit 1; }
  # A mirror may list a security update whose files it does not hold yet: take the newest
  # version that downloads.
  done_pkg=""
  for version in $versions; do
    dest="$PICORI_WIN_CACHE/src/${pkg}_$version"
    if [ -f "$dest/.unpacked" ]; then done_pkg=1; break; fi
    work="$PICORI_WIN_CACHE/src/.download-$pkg"
    rm -rf "$work" "$dest"
    mkdir -p "$work"
    (cd "$work" && $APT source --download-only "$pkg=$version" >download.log 2>&1) || continue
    # Unpacked inside the download folder: dpkg-source leaves the tarballs beside its target.
    (cd "$work" && dpkg-source -x --no-check ./*.dsc tree >unpack.log 2>&1) ||
      { cat "$work/unpack.log" >&2; exit 1; }
    mv "$work/tree" "$dest"
    rm -rf "$work"
    touch "$dest/.unpacked"
    done_pkg=1
    break
  done
  if [ -z "$done_pkg" ]; then
    cat "$PICORI_WIN_CACHE/src/.download-$pkg/download.log" >&2
    exit 1
  fi
done
