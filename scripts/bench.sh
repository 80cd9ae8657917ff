#!/bin/bash
# Runs a benchmark under Wine on a virtual display and prints its figures.
#   scripts/bench.sh history   saveImage against the bare encoders; loading 10,000 history entries
#   scripts/bench.sh editor    the capture editor on a 3840 x 2160 screen (a Wine prefix of that size): capture to
#                              shown editor against a bare floor, and Enter to the saved capture (default outputs)
#                              and to an FTP upload's start against one PNG encode, each with its steps
#   scripts/bench.sh shapes    the Blur burn-in and the drawing tools' repaint areas, on the same screen
#   scripts/bench.sh historywindow [entries]   the history window and its thumbnail worker over 10,000 captures
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  history|historywindow) size=1920x1080; prefix=wineprefix-test ;;
  editor|shapes) size=3840x2160; prefix=wineprefix-bench-4k ;;
  *) echo "usage: scripts/bench.sh history|historywindow|editor|shapes" >&2; exit 2 ;;
esac
BUILD=$(bash scripts/build.sh)
. scripts/wine-env.sh
prepare_wine_prefix "$PWD/$BUILD/$prefix" "$size"
exec xvfb-run -a -s "-screen 0 ${size}x24" bash -c '
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  wine "$@" </dev/null; rc=$?
  wineserver -k
  exit $rc' bash "$BUILD/tests/$1_bench.exe" "${@:2}"
