#!/usr/bin/env bash
# The main job: sets up what is missing and builds dist/updater.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target updater
mkdir -p dist
cp build/mingw/src/driver/updater.exe dist/updater.exe
file dist/updater.exe
