#!/usr/bin/env bash
# The cost of the report: a scancleanup of the small comparison corpus (100,000 files, about
# 30,000 of them copies, so about 30,000 moves) with and without `report FILE`, alternating,
# ROUNDS rounds (default 5), each on a fresh hard-linked copy of the corpus (warm cache).
# Prints the median wall time of each and their ratio.
# Usage: bench/report.sh [CORPUS_DIR] [TWINSEL_BINARY]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="${1:-/tmp/twinsel-bench}"
bin="${2:-$here/../build/release/twinsel}"
rounds="${ROUNDS:-5}"
[[ -x "$bin" ]] || { echo "no binary at $bin (build the release preset first)" >&2; exit 1; }
small="$corpus/peers/small"
if [[ ! -e "$small/.complete" ]]; then
  rm -rf "$small"
  python3 -c "import sys; sys.path.insert(0, '$here'); import peer_corpora as p
p.make_small('$small'); p.settle_times('$small')"
  touch "$small/.complete"
fi
work="$corpus/report-work"
find "$small" -type f -print0 | xargs -0 cat >/dev/null

# seconds WORDS...: one cleanup of a fresh copy of the corpus with the given settings.
seconds() {
  rm -rf "$work" "$work/w-Twinsel-duplicates" "$work.jsonl"
  mkdir -p "$work"
  cp -al "$small" "$work/w"
  rm -f "$work/w/.complete"
  local start=$EPOCHREALTIME
  "$bin" "$@" scancleanup "$work/w" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", b - a}'
}
median() { LC_ALL=C sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

without=() with=()
for ((i = 0; i < rounds; i++)); do
  without+=("$(seconds)")
  with+=("$(seconds report "$work.jsonl")")
done
moves=$(grep -c '"event":"move"' "$work.jsonl")
a=$(printf '%s\n' "${without[@]}" | median)
b=$(printf '%s\n' "${with[@]}" | median)
echo "moves per run: $moves"
echo "without report: ${without[*]} (median $a s)"
echo "with report:    ${with[*]} (median $b s)"
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio with/without: %.3f\n", b / a}'
rm -rf "$work" "$work.jsonl"
