#!/usr/bin/env bash
# Runs a command with Wine set up for the Windows tests: a prefix of their
# own in the build directory (made on the first run, which takes some
# seconds), no debug output, and no offer to install Mono or Gecko.
# Usage: tests/windows/with_wine.sh BUILD_DIRECTORY COMMAND...
set -euo pipefail
build=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Setting up the Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  # wineboot returns before the prefix is written out; the server's end says it is.
  wineserver --wait
fi
exec "$@"
