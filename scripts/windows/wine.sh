# Runs Windows programs under Debian's wine64 in a prefix of the build's own; sourced.
# WINEPREFIX must be set. Nothing is shown: there is no display.
export PATH="/usr/lib/wine:$PATH" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine names Unix files in the locale's character set: without UTF-8, "予定 表" cannot exist.
export LANG=C.UTF-8
unset LC_ALL LC_CTYPE

wine_ready() {  # creates the prefix once (about 10 s)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine64 wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}
