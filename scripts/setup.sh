#!/bin/bash
# Installs the Debian packages OrvaneShot needs and builds its static MinGW dependencies
# (SQLite, libwebp, libcurl with Schannel, GoogleTest, nlohmann-json) into a cache outside the repo.
# The cache folder is keyed by the dependency versions, so a second run reuses it.
# Prints the dependency prefix on its last line.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${ORVANESHOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvaneshot}
JOBS=${JOBS:-$(nproc)}
log() { echo "[setup] $*" >&2; }

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth x11-utils cmake ninja-build dpkg-dev tcl8.6 bc libgtest-dev nlohmann-json3-dev
  python3 python3-pyftpdlib python3-openssl openssl imagemagick webp sox lame)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Source packages need a deb-src entry for the same archive as the binary packages.
SRC_LIST=/etc/apt/sources.list.d/orvaneshot-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  log "enabling deb-src entries"
  as_root sh -c "sed 's/^Types: deb\$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > $SRC_LIST"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  log "installing: ${missing[*]}"
  as_root apt-get update -qq >&2
  [ ${#missing[@]} -gt 0 ] && DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# Versions the archive serves decide the cache key.
ver() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }
V_SQLITE=$(ver sqlite3); V_WEBP=$(ver libwebp); V_CURL=$(ver curl)
V_GTEST=$(dpkg-query -W -f='${Version}' libgtest-dev); V_JSON=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
V_MINGW=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
[ -n "$V_SQLITE" ] && [ -n "$V_WEBP" ] && [ -n "$V_CURL" ] || { log "could not read source versions (deb-src?)"; exit 1; }
KEY=$(printf '%s\n' "$V_SQLITE" "$V_WEBP" "$V_CURL" "$V_GTEST" "$V_JSON" "$V_MINGW" "$(cat "$HERE/scripts/setup.sh" "$HERE/cmake/mingw-w64-posix.cmake" "$HERE/cmake/sqlite/CMakeLists.txt" | sha1sum)" | sha1sum | cut -c1-12)
ROOT=$CACHE/deps-$KEY
PREFIX=$ROOT/prefix
if [ -f "$ROOT/done" ]; then
  echo "$PREFIX"; exit 0
fi
log "building dependencies into $ROOT (sqlite3 $V_SQLITE, libwebp $V_WEBP, curl $V_CURL)"
rm -rf "$ROOT"; mkdir -p "$ROOT/src" "$ROOT/build" "$PREFIX"
TC=$HERE/cmake/mingw-w64-posix.cmake
CM=(-G Ninja -DCMAKE_TOOLCHAIN_FILE=$TC -DDEPS_PREFIX=$PREFIX -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$PREFIX)
B=$ROOT/build
run() { local name=$1; shift; log "$name"; "$@" >"$B/$name.log" 2>&1 || { tail -40 "$B/$name.log" >&2; exit 1; }; }

(cd "$ROOT/src" && run apt-source apt-get source sqlite3 libwebp curl)
SQLITE_SRC=$(ls -d "$ROOT"/src/sqlite3-*/ | head -1)
WEBP_SRC=$(ls -d "$ROOT"/src/libwebp-*/ | head -1)
CURL_SRC=$(ls -d "$ROOT"/src/curl-*/ | head -1)

amalgamation() { mkdir -p "$B/sqlite-amalg" && cd "$B/sqlite-amalg" && "$SQLITE_SRC/configure" && make -j"$JOBS" sqlite3.c sqlite3.h sqlite3ext.h; }
sqlite_lib() {
  cmake -S "$HERE/cmake/sqlite" -B "$B/sqlite-mingw" "${CM[@]}" -DSQLITE_AMALG_DIR="$B/sqlite-amalg" &&
  cmake --build "$B/sqlite-mingw" && cmake --install "$B/sqlite-mingw"
}
webp() {
  cmake -S "$WEBP_SRC" -B "$B/webp-mingw" "${CM[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF \
    -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF &&
  cmake --build "$B/webp-mingw" -j"$JOBS" && cmake --install "$B/webp-mingw"
}
curl_lib() {
  cmake -S "$CURL_SRC" -B "$B/curl-mingw" "${CM[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON -DCURL_TARGET_WINDOWS_VERSION=0x0A00 \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_GOPHER=ON \
    -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON \
    -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON \
    -DCURL_DISABLE_FILE=ON -DENABLE_UNIX_SOCKETS=OFF &&
  cmake --build "$B/curl-mingw" -j"$JOBS" && cmake --install "$B/curl-mingw"
}
gtest() {
  cmake -S /usr/src/googletest -B "$B/gtest-mingw" "${CM[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON &&
  cmake --build "$B/gtest-mingw" -j"$JOBS" && cmake --install "$B/gtest-mingw"
}
run sqlite-amalgamation amalgamation
run sqlite sqlite_lib &
run webp webp &
run curl curl_lib &
run gtest gtest &
fail=0; for j in $(jobs -p); do wait "$j" || fail=1; done
[ $fail = 0 ] || { log "a dependency failed to build"; exit 1; }
mkdir -p "$PREFIX/include" && cp -r /usr/include/nlohmann "$PREFIX/include/"
printf 'sqlite3 %s\nlibwebp %s\ncurl %s\ngoogletest %s\nnlohmann-json %s\nmingw-w64 g++ %s\n' \
  "$V_SQLITE" "$V_WEBP" "$V_CURL" "$V_GTEST" "$V_JSON" "$V_MINGW" > "$PREFIX/VERSIONS"
rm -rf "$ROOT/src" "$B"/*-mingw/CMakeFiles
touch "$ROOT/done"
log "dependencies ready"
echo "$PREFIX"
