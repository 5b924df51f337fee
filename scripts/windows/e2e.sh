#!/bin/sh
# The packaged Windows program end to end, under Wine and Xvfb, against the local calendar
# service of the Linux build on 127.0.0.1 with the demo's credentials and settings: the
# calendars listed, Japanese text drawn, an export and an import of the demo workbook through the
# windows, questions answered はい / いいえ. Pictures of the main window go to OUT.
# usage: scripts/windows/e2e.sh [OUT]   (after `make windows`; LINUX_BUILD: default build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BUILD="${WIN_BUILD:-$repo/build-win64}"
LINUX_BUILD="${LINUX_BUILD:-$repo/build}"
OUT="${1:-$BUILD/e2e}"
stage="$BUILD/picori-win64"
driver="$BUILD/app/bin/windows_e2e.exe"
[ -f "$stage/picori.exe" ] && [ -f "$driver" ] || { echo "run make windows first" >&2; exit 1; }

service="$LINUX_BUILD/tools/local_calendar/local_calendar"
if [ ! -x "$service" ]; then
  [ -f "$LINUX_BUILD/CMakeCache.txt" ] || cmake -S "$repo" -B "$LINUX_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$LINUX_BUILD" --target local_calendar
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/picori_win_e2e.XXXXXX")
DIR="$WORK/予定 表"
mkdir -p "$DIR" "$OUT"
SERVICE_PID=""; XVFB_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$service" --state "$WORK/calendar_state.json" --write-credentials "$DIR/credentials.json" \
  --port-file "$WORK/port" >"$WORK/local_calendar.log" 2>&1 &
SERVICE_PID=$!
i=0
while [ ! -s "$WORK/port" ]; do
  i=$((i + 1)); [ $i -le 100 ] || { cat "$WORK/local_calendar.log" >&2; exit 1; }
  sleep 0.1
done
PORT=$(cat "$WORK/port")

START=$(date -d 'next monday' +%F 2>/dev/null || date +%F)
/usr/bin/python3 "$repo/scripts/make_sample_workbook.py" "$DIR/予定表.xlsx" "$START"
/usr/bin/python3 "$repo/scripts/make_sample_workbook.py" "$DIR/取込先.xlsx" "$START" --empty
sed -n '/^cat >"\$WORK\/config.json" <<.JSON.$/,/^JSON$/p' "$repo/scripts/demo.sh" | sed '1d;$d' >"$DIR/config.json"

# The program beside its DLLs, plugins, translations and tzdata, as the user unzips it.
app="$WORK/picori-win64"
cp -r "$stage" "$app"
cp "$driver" "$app/"

DISPLAY_NO="${PICORI_E2E_DISPLAY:-93}"
Xvfb ":$DISPLAY_NO" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
sleep 1
export DISPLAY=":$DISPLAY_NO"
export WINEPREFIX="$BUILD/wine-e2e"
. "$here/wine.sh"
export DISPLAY=":$DISPLAY_NO"
wine_ready
# Japanese Windows has Meiryo and MS UI Gothic; here the host's Noto Sans CJK JP stands in.
for font in Meiryo "Meiryo UI" "MS UI Gothic" "Yu Gothic UI"; do
  wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v "$font" \
    /d "Noto Sans CJK JP" /f >/dev/null 2>&1
done

win() { wine64 winepath -w "$1" 2>/dev/null; }
cd "$DIR"
set +e
wine64 "$app/windows_e2e.exe" --api-base "http://127.0.0.1:$PORT/calendar/v3" --config "$(win "$DIR/config.json")" \
  --export "$(win "$DIR/予定表.xlsx")" --import "$(win "$DIR/取込先.xlsx")" --out "$(win "$OUT")" 2>&1 |
  tee "$WORK/e2e.log"
set -e
cp "$WORK/e2e.log" "$OUT/e2e.log"
grep -q '^e2e: ok' "$WORK/e2e.log"
