#!/bin/sh
# Pictures of every window on a real X server with a window manager, at five screens: Xvfb gives
# the screen, openbox the stacking, title bars and placement that users see. The last two are a
# 1920 × 1080 screen at 125 % and at 150 % (1536 × 864 and 1280 × 720 logical pixels), Windows'
# default on most Full HD laptops; look there for blurred pictures too.
# usage: scripts/window_screenshots.sh [BUILD_DIR] [OUT_DIR]   (PICORI_SCREENS="1920x1080@1.25" for some)
# Writes OUT_DIR/<width>x<height>[@<scale>]/NN_<step>.png (default OUT_DIR: /tmp/picori_screens);
# look at each: no box under another window, every window whole on the screen.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
OUT=${2:-/tmp/picori_screens}
cmake --build "$BUILD" --target window_tour
WORK=$(mktemp -d "${TMPDIR:-/tmp}/picori_screens.XXXXXX")
XVFB=""
WM=""
cleanup() {
  [ -n "$WM" ] && kill "$WM" 2>/dev/null || true
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
/usr/bin/python3 "$ROOT/scripts/make_sample_workbook.py" "$WORK/予定表.xlsx" 2026-01-05
DISPLAY_NO=${PICORI_SCREEN_DISPLAY:-97}
for screen in ${PICORI_SCREENS:-1600x1000 1366x768 1280x720 1920x1080@1.25 1920x1080@1.5}; do
  size=${screen%@*}
  scale=1
  [ "$size" != "$screen" ] && scale=${screen#*@}
  Xvfb ":$DISPLAY_NO" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  XVFB=$!
  sleep 1
  DISPLAY=":$DISPLAY_NO" openbox >/dev/null 2>&1 &
  WM=$!
  sleep 1
  mkdir -p "$OUT/$screen"
  DISPLAY=":$DISPLAY_NO" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" LANG=C.UTF-8 \
    "$BUILD/tools/make_help_images/window_tour" --out "$OUT/$screen" --workbook "$WORK/予定表.xlsx"
  kill "$WM" 2>/dev/null || true
  WM=""
  kill "$XVFB" 2>/dev/null || true
  wait "$XVFB" 2>/dev/null || true
  XVFB=""
done
echo "pictures in $OUT"
