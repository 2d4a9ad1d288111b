#!/usr/bin/env bash
# Instructions per PostCharge message through Run, counted by callgrind:
# unlike a timing, the count is the same on every run of a busy machine.
# Builds the Release benchmark tree if needed, then counts three workloads
# of MESSAGES messages each (only the measured part, not the set-up):
#   run       the whole driver loop, the trace on tmpfs
#   untraced  the same with every trace line failing at its open
#   floor     the same trace lines written with the bare system calls
# callgrind counts instructions in user space only: the time the kernel
# spends in the system calls is not in these figures.
#
#   bench/driver/callgrind.sh [BUILD_DIR [MESSAGES]]   (default build-bench, 5000)
#
# Last counted: run 48,282, untraced 43,053, floor 194 per message (they had
# been 72,729, 62,368 and 194); bench/README.md has the steps between.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
messages=${2:-5000}

command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target driver_callgrind -j 4 >/dev/null
program="$build/bin/driver_callgrind"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for mode in run untraced floor; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$mode.out" --collect-atstart=no \
    '--toggle-collect=*MeasuredPart*' "$program" "$mode" "$messages" >/dev/null 2>"$out/$mode.log" ||
    { cat "$out/$mode.log" >&2; exit 1; }
  total=$(awk '/^summary:/ {print $2}' "$out/$mode.out")
  awk -v mode="$mode" -v total="$total" -v n="$messages" \
    'BEGIN { printf "%-9s %12d instructions / %d messages = %8.0f per message\n", mode, total, n, total / n }'
done
