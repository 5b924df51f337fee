#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, or the ones named as
# arguments; a no-op when all are present.
set -e
[ $# -gt 0 ] && PACKAGES="$*" || PACKAGES="cmake make g++ pkg-config git ca-certificates tzdata
  nlohmann-json3-dev libutf8proc-dev libhowardhinnant-date-dev libzip-dev zlib1g-dev
  libpugixml-dev libexpat1-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-translations-l10n fonts-noto-cjk fonts-noto-color-emoji
  python3 python3-openpyxl python3-xlsxwriter libreoffice-calc-nogui unzip g++-mingw-w64-x86-64 xvfb xauth
  clang-14 libclang-rt-14-dev openbox imagemagick"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
