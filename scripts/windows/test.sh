#!/bin/sh
# `make test-windows`: builds the core's test programs (no GUI) as Windows programs with
# MinGW-w64 and runs them under Wine. Prints "N passed, N failed" and fails on any failure.
# WIN_BUILD (default build-win64) is the build folder; PICORI_WIN_CACHE holds the libraries.
set -e
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BUILD="${WIN_BUILD:-$repo/build-win64}"
case "$BUILD" in /*) ;; *) BUILD="$repo/$BUILD" ;; esac
JOBS="${JOBS:-$(nproc)}"
PROGRAMS="tests_core tests_net tests_windows"
# Tests left out under Wine, as a gtest negative filter (A:B); none at present.
SKIP=""

"$here/install-deps.sh"
"$here/build-deps.sh" "$BUILD/deps.cmake"
cmake -S "$repo" -B "$BUILD" -G Ninja -C "$BUILD/deps.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DPICORI_GUI=OFF -DPICORI_BENCH=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$BUILD/bin" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target $PROGRAMS hold_file

# The programs find the time-zone database beside themselves, as picori.exe does.
tz=$(sed -n 's/^set(PICORI_WIN_TZDATA "\(.*\)" .*/\1/p' "$BUILD/deps.cmake")
rm -rf "$BUILD/bin/tzdata"
cp -r "$tz" "$BUILD/bin/tzdata"

export WINEPREFIX="$BUILD/wine"
. "$here/wine.sh"
wine_ready
passed=0; failed=0; broken=""
for p in $PROGRAMS; do
  log="$BUILD/$p.log"
  echo "== $p.exe (under Wine)"
  set +e
  (cd "$BUILD/bin" && timeout 600 wine64 "$p.exe" --gtest_color=no --gtest_filter="-$SKIP") >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\] [0-9]+ tests' "$log" || true
  # The whole output of each failed test.
  awk '/^\[ RUN /{buf=""} {buf=buf $0 "\n"} /^\[  FAILED  \] .*\(/{printf "%s", buf}' "$log" | head -150
  p_ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  p_bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*listed below.*/\1/p' "$log" | tail -1)
  passed=$((passed + ${p_ok:-0})); failed=$((failed + ${p_bad:-0}))
  if [ $rc != 0 ] && [ -z "$p_bad" ]; then
    broken="$broken $p"
    echo "$p.exe ended with $rc before reporting; its output: $log"
    tail -20 "$log"
  fi
done
wineserver -k 2>/dev/null || true
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ -z "$broken" ]
