#!/usr/bin/env bash
# A repeat backup with the files cache against `rsync -a`, in the same run, warm page cache:
#   1. the first run's cost of writing the cache: `cache` + `scancopynew` + `save` against
#      the same script without `cache` (target: under 1.10x);
#   2. the second run on the unchanged tree: `cache` + `load` + `scancopynew` + `save`
#      against a second `rsync -a` of the tree into its earlier copy (target: rsync's time
#      divided by Twinsel's at least 1.0);
#   3. the same with one file in a thousand changed before each run (target: at least 1.0).
#      Twinsel copies into a new folder per run, as the README's recipe does, so the older
#      copies of the changed files stay; rsync updates its copy in place.
# Each figure is the best of three runs, the two tools alternating, threads 2.
#   bench/repeat_backup.sh [BUILD_DIR] [WORK_DIR] [SOURCE]
# BUILD_DIR holds a release build of twinsel (default build/release); WORK_DIR (default
# /tmp/twinsel-bench/repeat) receives a copy of SOURCE (default /usr/share), made once, and
# the backups. rsync must be installed (apt-get install rsync).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "${1:-$here/../build/release}" && pwd)/twinsel"
work="${2:-/tmp/twinsel-bench/repeat}"
source="${3:-/usr/share}"
runs=3
command -v rsync > /dev/null || { echo "rsync is not installed" >&2; exit 1; }

tree="$work/tree"
if [[ ! -e "$work/.tree-complete" ]]; then
  rm -rf "$tree"
  mkdir -p "$work"
  cp -a "$source" "$tree"
  touch "$work/.tree-complete"
fi
files=$(find "$tree" -type f | wc -l)
mib=$(du -sm "$tree" | cut -f1)

seconds() {  # seconds COMMAND...: the wall time of one run, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
best() {  # best CURRENT NEW: the smaller, CURRENT empty at first
  if [[ -z "$1" ]] || awk -v a="$2" -v b="$1" 'BEGIN { exit !(a < b) }'; then echo "$2"; else echo "$1"; fi
}
clean() {  # the backups and state of earlier runs gone, their writes on the disk
  rm -rf "$work/out" "$work/rsync"
  mkdir -p "$work/out"
  sync
}

find "$tree" -type f -exec cat {} + > /dev/null  # every reader starts from the page cache

# 1. First runs, with and without writing the cache.
firstPlain="" firstCache="" firstRsync=""
for ((i = 0; i < runs; i++)); do
  clean
  t=$(seconds "$bin" threads 2 scancopynew "$tree" "$work/out/plain" save "$work/out/plain.tsd")
  firstPlain=$(best "$firstPlain" "$t")
  t=$(seconds "$bin" threads 2 cache "$work/out/c.db" scancopynew "$tree" "$work/out/first" \
    save "$work/out/s.tsd")
  firstCache=$(best "$firstCache" "$t")
  t=$(seconds rsync -a "$tree/" "$work/rsync/")
  firstRsync=$(best "$firstRsync" "$t")
done
# The same contents (with threads 2 the path kept for a content may differ).
cmp <(cut -c1-64 "$work/out/plain.tsd" | LC_ALL=C sort) <(cut -c1-64 "$work/out/s.tsd" | LC_ALL=C sort) \
  > /dev/null || echo "warning: the state files with and without the cache differ" >&2

# 2. Second runs on the unchanged tree.
repeat() {  # repeat TARGET: one repeat run of the recipe into TARGET
  "$bin" threads 2 cache "$work/out/c.db" load "$work/out/s.tsd" scancopynew "$tree" "$1" \
    save "$work/out/s.tsd"
}
secondTw="" secondRsync="" secondPlain=""
for ((i = 0; i < runs; i++)); do
  t=$(seconds repeat "$work/out/second")
  secondTw=$(best "$secondTw" "$t")
  t=$(seconds rsync -a "$tree/" "$work/rsync/")
  secondRsync=$(best "$secondRsync" "$t")
  t=$(seconds "$bin" threads 2 load "$work/out/plain.tsd" scancopynew "$tree" "$work/out/plain" \
    save "$work/out/plain2.tsd")
  secondPlain=$(best "$secondPlain" "$t")
done

# 3. One file in a thousand changed before each run (a different thousandth each time).
mapfile -t all < <(find "$tree" -type f -size +0 | LC_ALL=C sort)
changedTw="" changedRsync="" changed=0
for ((i = 0; i < runs; i++)); do
  changed=0
  for ((k = i; k < ${#all[@]}; k += 1000)); do
    printf 'changed %d\n' "$i" >> "${all[k]}"
    changed=$((changed + 1))
  done
  t=$(seconds repeat "$work/out/changed-$i")
  changedTw=$(best "$changedTw" "$t")
  t=$(seconds rsync -a "$tree/" "$work/rsync/")
  changedRsync=$(best "$changedRsync" "$t")
done
# The tree is copied again on the next use, without the changes.
rm -f "$work/.tree-complete"

awk -v files="$files" -v mib="$mib" -v fp="$firstPlain" -v fc="$firstCache" -v fr="$firstRsync" \
  -v st="$secondTw" -v sr="$secondRsync" -v sp="$secondPlain" -v ct="$changedTw" \
  -v cr="$changedRsync" -v n="$changed" 'BEGIN {
  printf "tree: %d files, %d MiB, warm page cache, threads 2, best of 3\n", files, mib
  printf "first run, no cache:        %.2f s (rsync -a: %.2f s)\n", fp, fr
  printf "first run, writing cache:   %.2f s = %.3fx the run without it (target < 1.10x)\n", fc, fc / fp
  printf "second run, unchanged tree: %.2f s, rsync -a %.2f s: rsync/twinsel = %.2f (target >= 1.0)\n", st, sr, sr / st
  printf "  (without the cache:       %.2f s: rsync/twinsel = %.2f)\n", sp, sr / sp
  printf "one in 1000 changed (%d):   %.2f s, rsync -a %.2f s: rsync/twinsel = %.2f (target >= 1.0)\n", n, ct, cr, cr / ct
}'
