# Runs Windows programs under Debian's wine64 in a prefix of the build's own; sourced.
# WINEPREFIX must be set. Nothing is shown: there is no display.
export PATH="/usr/lib/wine:$PATH" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wine_ready() {  # creates the prefix once (about 10 s)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine64 wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}
