#!/bin/sh
# Runs a cross-built Windows program under wine, in a wine prefix of the
# build's own:
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# CTest and GoogleTest's test discovery call it as the cross-compiling
# emulator (cmake/MingwToolchain.cmake); the first call creates the prefix.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The first program of a wine session starts wine's server and its services
# (services.exe, explorer.exe and others), and they keep that program's
# standard output open until the server leaves: the test that happened to be
# first would last as long as the whole run, and could pass its time limit.
# So the server and the services are started here, with their output going
# nowhere, under a lock so that tests started together neither race to
# create the prefix nor start two sessions.  The server stays until 10 s
# after its last program has ended.
(
  flock 9
  # 9>&-: the lock must not live on in the server and the services.
  if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

# Now and then, on a loaded machine, wine fails to start a program at all:
# it prints "ShellExecuteEx failed: Internal error" (on standard output)
# before the program has run or read anything.  That is retried, twice at
# most.  The program's output goes through as it comes and is kept, to be
# looked at when it ends.
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
result=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$output" "$result"' EXIT
exec 3<&0
for attempt in 1 2 3; do
  { code=0; wine "$@" <&3 3<&- || code=$?; echo "$code" >"$result"; } | tee "$output"
  status=$(cat "$result")
  if [ "$status" -eq 0 ] || [ "$attempt" -eq 3 ] || [ "$(wc -l <"$output")" -gt 3 ] ||
     ! grep -q '^ShellExecuteEx failed: Internal error' "$output"; then
    break
  fi
  echo "wine-run.sh: wine could not start $1, trying again" >&2
done
exit "$status"
