#!/bin/sh
# `make demo`: the real windows against the local calendar service, with a sample schedule
# workbook and matching settings in a fresh working folder.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SERVICE=$BUILD/tools/local_calendar/local_calendar
DEMO=$BUILD/tools/demo/picori_demo
for exe in "$SERVICE" "$DEMO"; do
  [ -x "$exe" ] || { echo "missing $exe: run make demo (it builds first)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/picori_demo.XXXXXX")
"$SERVICE" --state "$WORK/calendar_state.json" --write-credentials "$WORK/credentials.json" \
  --port-file "$WORK/port" >"$WORK/local_calendar.log" 2>&1 &
SERVICE_PID=$!
stop_service() { kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true; }
trap stop_service EXIT INT TERM

i=0
while [ ! -s "$WORK/port" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "the local calendar service did not start:" >&2
    cat "$WORK/local_calendar.log" >&2
    exit 1
  fi
  sleep 0.1
done
PORT=$(cat "$WORK/port")
BASE=http://127.0.0.1:$PORT

# A schedule that starts next Monday, so the events land in the coming weeks.
START=$(date -d 'next monday' +%F 2>/dev/null || date +%F)
/usr/bin/python3 "$ROOT/scripts/make_sample_workbook.py" "$WORK/予定表.xlsx" "$START"
# An empty sheet with the same headers, for bringing the events back with the import.
/usr/bin/python3 "$ROOT/scripts/make_sample_workbook.py" "$WORK/取込先.xlsx" "$START" --empty

cp "$ROOT/scripts/demo-config.json" "$WORK/config.json"

echo "作業フォルダ:        $WORK"
echo "サンプルのExcel:     $WORK/予定表.xlsx"
echo "ローカルカレンダー:  $BASE/   ← ブラウザで開くと、登録された予定が見られます"
echo "手順: 1. カレンダーを選び、左のボタン (Excel → Google) で 予定表.xlsx を選択します。"
echo "      2. 上のページで予定を確かめます。"
echo "      3. 完了するとウィンドウが閉じます。ここで Enter を押すともう一度起動するので、"
echo "         右のボタン (Google → Excel) で 取込先.xlsx を選ぶと、予定が空のシートに書き込まれます。"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # No desktop: Qt's own VNC server shows the windows to any VNC viewer.
  export QT_QPA_PLATFORM="vnc:size=1600x1000:port=${DEMO_VNC_PORT:-5900}"
  echo "画面がありません: VNC ビューアで 127.0.0.1:${DEMO_VNC_PORT:-5900} に接続してください。"
fi

cd "$WORK"
# The program ends with each finished pass; the service keeps running between starts so that
# an export and an import can follow each other.
while :; do
  "$DEMO" --api-base "$BASE/calendar/v3" --config "$WORK/config.json" || true
  [ -t 0 ] || break
  printf '%s' "Enter でもう一度起動、q で終了: "
  read -r answer || break
  [ "$answer" = q ] && break
done
