#!/bin/sh
# run.sh FUZZER [SECONDS]: seeds a corpus beside the fuzzer on first use, then fuzzes at the lowest
# priority for the whole time. Inputs that break something land in artifacts/ beside it; keep each
# one as a fixture in tests/excel/data/fuzz/, where the normal tests replay it.
# Fork mode: each batch runs in a child, so an input slower than -timeout (or one that needs more
# than the memory limit) is kept in artifacts/ as timeout-* (oom-*) and the run goes on; a broken
# promise or a sanitizer report still ends it. The log is kept beside the fuzzer as FUZZER.log.
set -eu
fuzzer=$(readlink -f "$1"); seconds=${2:-600}
dir=$(dirname "$fuzzer")
name=$(basename "$fuzzer")
src=$(cd "$(dirname "$0")/.." && pwd)
corpus=$dir/corpus
if [ ! -d "$corpus" ]; then
  books=$(mktemp -d)
  /usr/bin/python3 "$src/tests/excel/make_workbooks.py" "$books"
  /usr/bin/python3 "$src/fuzz/make_seeds.py" "$corpus" "$books"/*.xls*
  rm -rf "$books"
  cp "$src"/tests/excel/data/fuzz/* "$corpus"/ 2>/dev/null || true
fi
mkdir -p "$dir/artifacts"
slow_inputs() { find "$dir/artifacts" -name 'timeout-*' | wc -l; }
slow_before=$(slow_inputs)
log=$dir/$name.log
rc=$dir/$name.rc
( status=0
  nice -n 19 "$fuzzer" -fork=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -dict="$src/fuzz/ooxml.dict" -timeout=20 -rss_limit_mb=3072 -max_len=262144 \
    -artifact_prefix="$dir/artifacts/" "$corpus" 2>&1 || status=$?
  echo $status >"$rc" ) | tee "$log"
# The last status line of the fork loop: "#<runs>: cov: ... exec/s <last job's rate> ... time: <seconds>s".
last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
if [ -n "$last" ]; then
  runs=$(echo "$last" | sed -E 's/^#([0-9]+):.*/\1/')
  took=$(echo "$last" | sed -E 's/.* time: ([0-9]+)s.*/\1/')
  echo "$name: $runs inputs in ${took} s, $((runs / (took > 0 ? took : 1))) a second;" \
    "$(($(slow_inputs) - slow_before)) new inputs slower than -timeout kept as artifacts/timeout-*"
fi
# libFuzzer ends with the timeout code (70) when a slow input was met; slow is not broken.
status=$(cat "$rc")
[ "$status" = 70 ] && status=0
exit "$status"
