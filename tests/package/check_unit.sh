#!/usr/bin/env bash
# systemd-analyze verify on the unit example.  The one complaint expected is
# that the program ExecStart= runs does not exist yet: ExecStartPre= puts it
# in the state directory at each start.  Anything else fails the test.
#
#   check_unit.sh UNIT_FILE
# Exits 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is not installed"; exit 77; }

expected="Command /var/lib/kelvaro-host/kelvaro-host is not executable: No such file or directory"
output=$(systemd-analyze verify "$unit" 2>&1 || true)
echo "$output"
others=$(grep -Fv -- "$expected" <<<"$output" | grep -v '^$' || true)
if [ -n "$others" ]; then
  echo "FAILED: systemd-analyze verify reported: $others" >&2
  exit 1
fi
echo "unit verified"
