#!/usr/bin/env bash
# Saving and loading a state of 1,000,000 entries with ~100-byte paths, against sorting the
# same file: wall time and peak memory.
#   bench/state_file.sh [BUILD_DIR] [WORK_DIR]
# BUILD_DIR holds a release build of twinsel (default build/release); WORK_DIR is where the
# generated state file goes (default /tmp/twinsel-bench-state). Targets: loading in under
# 1.5 times the time of `sort`, and a peak under 300 bytes per entry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "${1:-$here/../build/release}" && pwd)/twinsel"
work="${2:-/tmp/twinsel-bench-state}"
entries=1000000
runs=3
mkdir -p "$work"
state="$work/big.tsd"

if [[ ! -s "$state" ]]; then
  # Distinct digests and paths of 100 bytes, the same on every machine.
  python3 - "$state" "$entries" <<'PY'
import hashlib, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    for i in range(n):
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        name = "/home/someone/pictures/%04d/%02d/holiday at the seaside/IMG_%08d.jpg" % (
            2000 + i % 24, i % 12 + 1, i)
        out.write("%s P %s\n" % (digest, name.ljust(100, "x")))
PY
fi

# Runs "$@" $runs times; prints the best wall time in seconds and the largest peak RSS in KiB.
measure() {
  local best="" peak=0 t m
  for ((i = 0; i < runs; i++)); do
    read -r t m < <({ /usr/bin/time -f "%e %M" "$@" > /dev/null; } 2>&1 | tail -1)
    if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    ((m > peak)) && peak=$m
  done
  echo "$best $peak"
}

rm -f "$work/out.tsd"
cat "$state" > /dev/null  # the file comes from the page cache for everyone
read -r sortTime sortPeak < <(LC_ALL=C measure sort "$state")
read -r loadTime loadPeak < <(measure "$bin" load "$state")
read -r bothTime bothPeak < <(measure "$bin" load "$state" save "$work/out.tsd")
read -r idleTime idlePeak < <(measure "$bin" wait)

cmp <(LC_ALL=C sort "$state") <(LC_ALL=C sort "$work/out.tsd") || {
  echo "the saved state differs from the loaded one" >&2
  exit 1
}

awk -v n="$entries" -v st="$sortTime" -v lt="$loadTime" -v bt="$bothTime" \
    -v lp="$loadPeak" -v ip="$idlePeak" -v bp="$bothPeak" 'BEGIN {
  printf "entries:               %d (%.0f MB file)\n", n, 0
  printf "sort (LC_ALL=C):       %.2f s\n", st
  printf "load:                  %.2f s   = %.2fx sort (target < 1.5x)\n", lt, lt / st
  printf "load + save:           %.2f s   (save alone about %.2f s = %.2fx sort)\n", bt, bt - lt, (bt - lt) / st
  printf "peak memory, load:     %.0f MiB = %.0f bytes per entry (target < 300)\n", lp / 1024, lp * 1024 / n
  printf "  less an idle run:    %.0f bytes per entry\n", (lp - ip) * 1024 / n
  printf "peak memory, load+save %.0f MiB\n", bp / 1024
}' | sed "s/(0 MB file)/($(($(stat -c %s "$state") / 1000000)) MB file)/"
