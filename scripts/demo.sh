#!/usr/bin/env bash
# The main job: sets up what is missing, builds the product (dist/updater.exe)
# and the publishing tool, then runs the demonstration: two releases of a
# sample application published, served on 127.0.0.1 and installed by the real
# updater under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
for preset in native mingw; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
mkdir -p dist
cp build/mingw/src/driver/updater.exe dist/updater.exe
file dist/updater.exe
python3 scripts/demo.py build/native build/mingw dist
