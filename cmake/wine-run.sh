#!/usr/bin/env bash
# wine-run.sh PROGRAM.exe [ARGS...]: runs a program of a Windows build under
# Wine, headless, as CTest does with every test of that build.
#
# The build folder is the nearest folder above PROGRAM that holds a
# CMakeCache.txt. Its Wine prefix, <build>/wine, is made on first use (once,
# even when many tests start together); its bin folder, where hostrt.dll
# lives, is on the DLL search path. The program's exit status is passed on.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

build=$(cd "$(dirname "$1")" && pwd)
while [[ ! -f $build/CMakeCache.txt ]]; do
  if [[ $build == / ]]; then
    echo "wine-run.sh: $1 is not inside a build folder (no CMakeCache.txt above it)" >&2
    exit 2
  fi
  build=$(dirname "$build")
done

# Wine's 64-bit loader: the 'wine' launcher of Debian also wants the 32-bit
# one, and says so on every run when it is missing.
wine=$(command -v wine64 || true)
[[ -n $wine ]] || { [[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64; } || true
[[ -n $wine ]] || wine=$(command -v wine || true)
if [[ -z $wine ]]; then
  echo "wine-run.sh: Wine is not installed (Debian package wine64)" >&2
  exit 2
fi

export WINEPREFIX=$build/wine
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompts, no windows: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
export WINEPATH="Z:${build//\//\\}\\bin"

# The prefix once, and a Wine session of its own: a server that stays up
# for a while after its last program, and the background services that the
# first program of a session starts. Those must not start from the
# program's own process, whose standard streams they would keep open (CTest
# waits for them to close), so a program with none starts them first.
exec 9>"$build/wine.lock"
flock 9
if [[ ! -f $WINEPREFIX/.grazel-ready ]]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
  if [[ ! -d $WINEPREFIX/drive_c ]]; then
    echo "wine-run.sh: could not make the Wine prefix $WINEPREFIX" >&2
    exit 2
  fi
  touch "$WINEPREFIX/.grazel-ready"
fi
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
# (What starts here must not inherit the lock either.)
if "$wineserver" -p30 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true  # a new session: its services
fi
exec 9>&-

# Now and then (seldom, under load) Wine gives up before the program has
# written a thing. A program that failed without a word runs once more,
# saying so; its output is passed on when it ends.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
for attempt in 1 2; do
  status=0
  "$wine" "$@" >"$output" 2>"$errors" || status=$?
  if [[ $status -eq 0 || -s $output || -s $errors || $attempt -eq 2 ]]; then
    break
  fi
  echo "wine-run.sh: $1 ended with status $status before writing anything; once more" >&2
done
cat "$output"
cat "$errors" >&2
exit $status
