#!/bin/sh
# Redraws google_app/*.ico|png and google_app/help_images/*.png from the program's own windows.
# usage: scripts/make_help_images.sh [BUILD_DIR]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
cmake --build "$BUILD" --target make_help_images
WORK=$(mktemp -d "${TMPDIR:-/tmp}/picori_help.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$ROOT/scripts/make_sample_workbook.py" "$WORK/予定表.xlsx" 2026-01-05
QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$BUILD/tools/make_help_images/make_help_images" \
  --out "$ROOT/google_app" --workbook "$WORK/予定表.xlsx"
