#!/usr/bin/env bash
# Copying the large-file corpus with `copynew` (threads 2) against `cp -r` of the same tree
# followed by `sync -f` on the target, in the same run, alternating, best of three each.
# copynew flushes what it wrote before it finishes, so the fair reference is a durable copy.
#   bench/copy.sh [BUILD_DIR] [CORPUS_DIR]
# BUILD_DIR holds a release build of twinsel (default build/release); CORPUS_DIR is made by
# bench/make_corpus.sh (default /tmp/twinsel-bench). Target: within 1.1 times the time of
# `cp -r` + `sync -f`. copynew hashes every file and copies one file per content; cp copies
# them all.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "${1:-$here/../build/release}" && pwd)/twinsel"
corpus="${2:-/tmp/twinsel-bench}"
runs=3
"$here/make_corpus.sh" "$corpus" > /dev/null
source="$corpus/large"
out="$corpus/copy-out"

seconds() {  # seconds COMMAND...: the wall time of one run, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

durableCp() {  # cp -r, then the target's file system flushed, as copynew does
  cp -r "$1" "$2" && sync -f "$2"
}

fresh() {  # an empty target, with the last run's writes on the disk before timing starts
  rm -rf "$out"
  sync
}

cat $(find "$source" -type f) > /dev/null  # every reader starts from the page cache
bestCp="" bestTw="" bestScan=""
for ((i = 0; i < runs; i++)); do
  # Hashing alone, the floor under any copynew: every byte is read and hashed once (a save
  # in the script makes every file hashed; dry keeps it from writing anything).
  t=$(seconds "$bin" threads 2 scan "$source" dry save "$corpus/unused.tsd")
  [[ -z "$bestScan" ]] || awk -v a="$t" -v b="$bestScan" 'BEGIN { exit !(a < b) }' && bestScan=$t
  fresh
  t=$(seconds durableCp "$source" "$out")
  [[ -z "$bestCp" ]] || awk -v a="$t" -v b="$bestCp" 'BEGIN { exit !(a < b) }' && bestCp=$t
  fresh
  t=$(seconds "$bin" threads 2 copynew "$source" "$out")
  [[ -z "$bestTw" ]] || awk -v a="$t" -v b="$bestTw" 'BEGIN { exit !(a < b) }' && bestTw=$t
done
copied=$(find "$out" -type f | wc -l)
fresh
awk -v s="$bestScan" -v c="$bestCp" -v t="$bestTw" -v n="$copied" -v g="$(du -sm "$source" | cut -f1)" 'BEGIN {
  printf "corpus:               %d MiB\n", g
  printf "cp -r + sync -f:      %.2f s (every file)\n", c
  printf "scan, threads 2:      %.2f s (hashing only) = %.2fx cp -r + sync -f\n", s, s / c
  printf "copynew, threads 2:   %.2f s (%d files, one per content) = %.2fx cp -r + sync -f (target <= 1.1x)\n", t, n, t / c
}'
