#!/bin/bash
# Runs the capture editor's benchmark on a 3840 x 2160 screen: its own Wine prefix with a virtual
# desktop of that size on a virtual display of that size. Prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(bash scripts/build.sh)
. scripts/wine-env.sh
prepare_wine_prefix "$PWD/$BUILD/wineprefix-bench-4k" 3840x2160
exec xvfb-run -a -s "-screen 0 3840x2160x24" bash -c '
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  wine "$1" </dev/null; rc=$?
  wineserver -k
  exit $rc' bash "$BUILD/tests/editor_bench.exe"
