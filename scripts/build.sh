#!/bin/bash
# Builds OrvaneShot.exe and the tests into build/ (installs what is missing first).
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=$(bash scripts/setup.sh | tail -1)
BUILD=${ORVANESHOT_BUILD:-build}
if [ ! -f "$BUILD/build.ninja" ] || ! grep -qs "DEPS_PREFIX:PATH=$PREFIX\$" "$BUILD/CMakeCache.txt"; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-posix.cmake" \
    -DDEPS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$BUILD" -j"$(nproc)" >&2
echo "$BUILD"
