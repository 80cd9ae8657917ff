# Sourced: Wine prefixes owned by the build (never the user's own), created once as Windows 10.
# No audio driver: the virtual machines have no sound device.
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winepulse.drv,winealsa.drv,wineoss.drv=d"

# prepare_wine_prefix FOLDER [virtual-desktop SIZE]
# The tests run inside a Wine virtual desktop: without a window manager on the virtual display,
# every hidden top-level window otherwise waits two seconds for X to withdraw it.
prepare_wine_prefix() {
  export WINEPREFIX=$1
  local desktop=${2:-}
  if [ ! -f "$WINEPREFIX/.orvaneshot-ready" ]; then
    echo "[wine] creating prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wine winecfg -v win10 >/dev/null 2>&1 || true
    if [ -n "$desktop" ]; then
      wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop" /f >/dev/null 2>&1
    fi
    wineserver -w
    touch "$WINEPREFIX/.orvaneshot-ready"
  fi
}
