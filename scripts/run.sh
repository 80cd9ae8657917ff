#!/bin/bash
# Builds OrvaneShot and starts it under Wine: on $DISPLAY when there is one, otherwise on a
# virtual display whose screenshot is saved to build/screenshot.png after a few seconds.
# Arguments go to OrvaneShot.exe (for example --tray).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(bash scripts/build.sh)
. scripts/wine-env.sh
prepare_wine_prefix "$PWD/$BUILD/wineprefix"
EXE=$PWD/$BUILD/OrvaneShot.exe
if [ -n "${DISPLAY:-}" ]; then
  exec wine "$EXE" "$@"
fi
SHOT=$PWD/$BUILD/screenshot.png
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  wine "$1" "${@:3}" & pid=$!
  sleep ${ORVANESHOT_SHOT_DELAY:-6}
  import -window root "$2"
  echo "OrvaneShot is running on a virtual display; screenshot: $2 (Ctrl+C ends it)"
  wait $pid' bash "$EXE" "$SHOT" "$@"
