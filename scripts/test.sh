#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the portable core
# natively (plain and with sanitizers), a short run of each fuzz target, the
# Windows product under Wine, and each benchmark once on its smallest case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

stop_wine() { [ -x build/mingw/wine-run ] && WINE_RUN_STOP=1 build/mingw/wine-run || true; }
trap stop_wine EXIT

status=0
for preset in native native-sanitize mingw; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
  if [ "$preset" = native-sanitize ]; then
    echo "== fuzz"
    fuzz/run.sh 20 || status=1
  fi
done
# The benchmarks are built and each run once on its smallest case (no figure
# is judged), so that a change that stops them building or running fails here.
echo "== bench"
python3 bench/run.py --smoke --mingw-dir build/mingw >/dev/null || status=1
exit $status
