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
  ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@" 2>&1 | tee ctest-run.log; rc=${PIPESTATUS[0]}
  wineserver -k
  exit $rc' bash "$@" || rc=$?
# A test that failed once and then passed is racy or leans on timing: it is named at the end of every
# run, so that it is seen and fixed rather than hidden by the second run.
flaky=$(awk '
  /Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    if ($0 ~ /\*\*\*(Failed|Timeout|Exception)|Not Run/) failed[name] = 1
    else if ($0 ~ / Passed /) passed[name] = 1
  }
  END { for (n in failed) if (n in passed) print n }' ctest-run.log 2>/dev/null | sort)
if [ -n "$flaky" ]; then
  echo
  echo "Passed only on the second run (fix these rather than rely on the retry):"
  echo "$flaky" | sed 's/^/  /'
fi
exit $rc
