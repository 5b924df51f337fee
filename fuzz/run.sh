#!/bin/sh
# run.sh FUZZER [SECONDS]: seeds a corpus beside the fuzzer on first use, then fuzzes at the lowest
# priority. Inputs that break something land in artifacts/ beside it; keep each one as a fixture
# in tests/excel/data/fuzz/, where the normal tests replay it.
set -eu
fuzzer=$(readlink -f "$1"); seconds=${2:-600}
dir=$(dirname "$fuzzer")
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
exec nice -n 19 "$fuzzer" -max_total_time="$seconds" -dict="$src/fuzz/ooxml.dict" -timeout=20 \
  -rss_limit_mb=3072 -max_len=262144 -artifact_prefix="$dir/artifacts/" "$corpus"
