#!/bin/bash
# Runs the image-encoding and history benchmark under Wine on a virtual display. Prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(bash scripts/build.sh)
. scripts/wine-env.sh
prepare_wine_prefix "$PWD/$BUILD/wineprefix-test" 1920x1080
exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  wine "$1" </dev/null; rc=$?
  wineserver -k
  exit $rc' bash "$BUILD/tests/history_bench.exe"
