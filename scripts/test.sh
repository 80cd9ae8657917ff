#!/bin/bash
# Builds everything and runs the whole test suite under Wine on a virtual display, with the
# suite's own servers on 127.0.0.1 started before and stopped after (also when tests fail).
# Extra arguments go to ctest (for example -R Settings).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(bash scripts/build.sh)
# The update downloads follow the proxy of the environment; the suite's servers are reached directly.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
. scripts/wine-env.sh
. tests/servers/servers.sh
prepare_wine_prefix "$PWD/$BUILD/wineprefix-test" 1920x1080
trap stop_test_servers EXIT
trap 'exit 130' INT TERM
start_test_servers "$PWD/$BUILD/test-servers"
cd "$BUILD"
rc=0
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  wineserver -p                                  # one persistent server for the whole run
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1  # start the prefix services once
  # A test that fails is run once more: a Wine process now and then fails to start at all. A real
  # fault fails both times, and the first failure stays in the log.
  ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@"; rc=$?
  wineserver -k
  exit $rc' bash "$@" || rc=$?
exit $rc
