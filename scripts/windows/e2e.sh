#!/bin/bash
# picori.exe from the zip, end to end under Wine, Xvfb and openbox, against the local calendar
# service of the Linux build on 127.0.0.1. The zip is unpacked into a folder named 予定 表 with
# the service's credentials.json and the demo's config.json beside the program. The program is
# started once without credentials.json and once per pass (the window closes after a pass), and
# driven from outside like a user: the round buttons clicked, the path typed into Windows' file
# dialog, every question answered with the keyboard, the consent page opened through Wine's
# browser launcher. Checks the workbooks with openpyxl and the calendar through the service's
# state file. Pictures go to OUT.
# usage: scripts/windows/e2e.sh [OUT]   (after `make windows`; LINUX_BUILD: default build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BUILD="${WIN_BUILD:-$repo/build-win64}"
LINUX_BUILD="${LINUX_BUILD:-$repo/build}"
OUT="${1:-$BUILD/e2e}"
zip="$BUILD/picori-win64.zip"
[ -f "$zip" ] || { echo "run make windows first" >&2; exit 1; }
"$here/install-deps.sh" --gui

service="$LINUX_BUILD/tools/local_calendar/local_calendar"
# Built every time: a service older than the program lacks what the program asks of it.
[ -f "$LINUX_BUILD/CMakeCache.txt" ] || cmake -S "$repo" -B "$LINUX_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$LINUX_BUILD" --target local_calendar >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/picori_win_e2e.XXXXXX")
DIR="$WORK/予定 表"
app="$DIR/picori-win64"
mkdir -p "$DIR" "$OUT"
rm -f "$OUT"/*.png
SERVICE_PID=""; XVFB_PID=""; WM_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
fail() {
  echo "FAILED: $*"
  shot failure
  echo "e2e: FAILED (log: $WORK/picori.log, pictures: $OUT)"
  exit 1
}
ok() { echo "ok: $*"; }

# The program as the user unzips it, with the files the first steps tell them to put beside it.
/usr/bin/python3 -m zipfile -e "$zip" "$DIR"
[ -f "$app/picori.exe" ] || fail "the zip holds no picori-win64/picori.exe"
"$service" --state "$WORK/calendar_state.json" --write-credentials "$WORK/credentials.json" \
  --port-file "$WORK/port" >"$WORK/local_calendar.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { cat "$WORK/local_calendar.log" >&2; exit 1; }
START=$(date -d 'next monday' +%F 2>/dev/null || date +%F)
/usr/bin/python3 "$repo/scripts/make_sample_workbook.py" "$DIR/予定表.xlsx" "$START"
/usr/bin/python3 "$repo/scripts/make_sample_workbook.py" "$DIR/取込先.xlsx" "$START" --empty
cp "$repo/scripts/demo-config.json" "$app/config.json"

# The consent page of the local service answers at once: the "browser" only follows its redirect
# to the program's loopback receiver.
cat >"$WORK/browser.sh" <<'SH'
#!/bin/sh
echo "$1" >>"$(dirname "$0")/browser.log"
exec curl -s -L -o /dev/null --max-time 60 "$1"
SH
chmod +x "$WORK/browser.sh"

DISPLAY_NO="${PICORI_E2E_DISPLAY:-93}"
Xvfb ":$DISPLAY_NO" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
sleep 1
export DISPLAY=":$DISPLAY_NO"
openbox >/dev/null 2>&1 &
WM_PID=$!

# Wine 8 crashes reading the outline metrics of a colour bitmap font (the host's Noto Color
# Emoji) when Qt looks for the round buttons' emoji: the prefix sees only these font folders.
# Japanese Windows has Meiryo and MS UI Gothic; here the host's Noto Sans CJK JP stands in.
cat >"$WORK/fonts.conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/opentype/noto</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$WORK/fontconfig</cachedir>
</fontconfig>
XML
export FONTCONFIG_FILE="$WORK/fonts.conf"
export WINEPREFIX="$BUILD/wine-e2e-app"
. "$here/wine.sh"
export DISPLAY=":$DISPLAY_NO"
wine_ready
reg() { wine64 reg add "$1" /v "$2" /d "$3" /f >/dev/null 2>&1; }
for font in Meiryo "Meiryo UI" "MS UI Gothic" "Yu Gothic UI"; do
  reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' "$font" "Noto Sans CJK JP"
done
reg 'HKCU\Software\Wine\WineBrowser' Browsers "$WORK/browser.sh"
# A crash ends the program with its backtrace in the log instead of waiting on a dialog.
wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w

shot() { import -window root "$OUT/$1.png" 2>/dev/null || true; }
win_path() { wine64 winepath -w "$1" 2>/dev/null; }
# The id of the visible window whose title matches, waiting up to $2 seconds.
window() {
  local id
  for _ in $(seq $(($2 * 5))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
focus() { xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"; sleep 0.3; }
TITLE='^ピコリ_for_Google'
APP_PID=""
start_app() {
  (cd "$app" && exec wine64 picori.exe) >>"$WORK/picori.log" 2>&1 &
  APP_PID=$!
  MAIN=$(window "$TITLE" 60) || fail "no main window within 60 s"
}
events_in_calendar() {
  /usr/bin/python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(sum(len(c.get("events",[])) for c in s.get("calendars",[])))' \
    "$WORK/calendar_state.json" 2>/dev/null || echo 0
}
# Clicks a round button, gives the file dialog the path, then answers every box: yes/no questions
# with the keys of 「はい(&Y)」 / 「いいえ(&N)」 (`no_first`: the first one with N), the
# completion box with Enter. Stops when the program has closed its window.
run_pass() {
  local x=$1 y=$2 title=$3 book=$4 no_first=$5 box name
  focus "$MAIN"
  xdotool mousemove --window "$MAIN" "$x" "$y" click 1
  box=$(window "$title" 30) || fail "no file dialog 「$title」"
  focus "$box"
  shot "file_dialog_$(basename "$book" .xlsx)"
  # Slowly: each character outside the keymap is a keymap change for Wine, and at 30 ms some
  # were lost ("予定 表" arrived as "予 表").
  xdotool type --delay 150 "$(win_path "$book")"
  xdotool key Return
  QUESTIONS=0
  for _ in $(seq 600); do
    kill -0 "$APP_PID" 2>/dev/null || break
    box=$(window '^(差分連絡|削除確認|完了|エラー)$' 1) || continue
    name=$(xdotool getwindowname "$box")
    focus "$box"
    case "$name" in
      完了) shot "complete_$(basename "$book" .xlsx)"; xdotool key Return ;;
      エラー) fail "error box: see $OUT/failure.png" ;;
      *)
        QUESTIONS=$((QUESTIONS + 1))
        [ "$QUESTIONS" = 1 ] && shot "question"
        if [ "$no_first" = 1 ] && [ "$QUESTIONS" = 1 ]; then xdotool key n; else xdotool key y; fi ;;
    esac
    sleep 0.5
  done
  for _ in $(seq 50); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.2; done
  ! kill -0 "$APP_PID" 2>/dev/null || fail "the window did not close after 「$title」"
}

# A first start before credentials.json is in place: an error box that says so, and the window
# stays until the user closes it.
start_app
box=$(window '^エラー$' 30) || fail "no error box without credentials.json"
shot no_credentials
focus "$box"
xdotool key Return
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended with the error box"
focus "$MAIN"
xdotool key alt+F4
for _ in $(seq 50); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.2; done
! kill -0 "$APP_PID" 2>/dev/null || fail "the window did not close on Alt+F4"
ok "without credentials.json: an error box, the window stays until closed"
cp "$WORK/credentials.json" "$app/"

# Export: the sign-in goes through the browser, the calendars are listed, the rows go up.
start_app
signed_in() {
  /usr/bin/python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])).get("access_tokens") else 1)' \
    "$WORK/calendar_state.json" 2>/dev/null
}
for _ in $(seq 150); do signed_in && break; sleep 0.2; done
[ -s "$WORK/browser.log" ] || fail "the consent page was never opened"
sleep 3  # the calendar list follows the sign-in
shot main_window
! window '^エラー$' 1 >/dev/null || fail "an error box at start"
ok "signed in through Wine's browser launcher; main window shown"
# The help guide reads its pages from google_app/ beside the program.
focus "$MAIN"
xdotool mousemove --window "$MAIN" 75 45 click 1
help=$(window '^使い方ガイド$' 20) || fail "no help guide"
sleep 1
shot help
focus "$help"
xdotool key alt+F4
sleep 1
! window '^使い方ガイド$' 1 >/dev/null || fail "the help guide did not close"
ok "help guide opened and closed"
run_pass 165 528 '^calendar に転記する' "$DIR/予定表.xlsx" 0
exported=$(events_in_calendar)
[ "$exported" -gt 0 ] || fail "the export created no events"
ok "export: $exported events in the local calendar"

# Import into the empty sheet: every event is offered; the first is refused.
start_app
sleep 3
run_pass 430 528 '^calendar に転記/書き込み' "$DIR/取込先.xlsx" 1
[ "$QUESTIONS" = "$exported" ] || fail "the import asked $QUESTIONS questions for $exported events"
read -r ids rows < <(/usr/bin/python3 - "$DIR/予定表.xlsx" "$DIR/取込先.xlsx" <<'PY'
import sys, openpyxl
def filled(path, column):
    ws = openpyxl.load_workbook(path).worksheets[0]
    head = [c.value for c in ws[2]]
    col = head.index(column)
    return sum(1 for row in ws.iter_rows(min_row=3, values_only=True) if row[col] not in (None, ""))
print(filled(sys.argv[1], "ID"), filled(sys.argv[2], "タスク"))
PY
)
[ "$ids" = "$exported" ] || fail "the export wrote $ids IDs for $exported events"
[ "$rows" = $((exported - 1)) ] || fail "the import wrote $rows rows; $((exported - 1)) were accepted"
ok "import: $QUESTIONS questions, the first answered いいえ, $rows rows written"
grep -q 'Unhandled\|page fault' "$WORK/picori.log" && fail "a crash is in the log"
cp "$WORK/picori.log" "$OUT/picori.log"
echo "e2e: ok (pictures: $OUT)"
