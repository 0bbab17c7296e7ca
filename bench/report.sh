#!/usr/bin/env bash
# The cost of the report: a scancleanup of the small comparison corpus (100,000 files, about
# 30,000 of them copies, so about 30,000 moves) with and without `report FILE`, alternating,
# ROUNDS rounds (default 5), each on a fresh hard-linked copy of the corpus (warm cache).
# Prints the median wall time and the median processor time (user + system) of each, and
# their ratios; on a busy machine the processor time is the steadier of the two.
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
  /usr/bin/time -f "%e %U %S" -o "$work.time" "$bin" "$@" scancleanup "$work/w" >/dev/null
  awk '{printf "%.2f/%.2f\n", $1, $2 + $3}' "$work.time"
}
median() { LC_ALL=C sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

without=() with=()
for ((i = 0; i < rounds; i++)); do
  without+=("$(seconds)")
  with+=("$(seconds report "$work.jsonl")")
done
moves=$(grep -c '"event":"move"' "$work.jsonl")
# field N of wall/cpu pairs
column() { printf '%s\n' "${@:2}" | cut -d/ -f"$1"; }
a=$(column 1 "${without[@]}" | median); ac=$(column 2 "${without[@]}" | median)
b=$(column 1 "${with[@]}" | median); bc=$(column 2 "${with[@]}" | median)
echo "moves per run: $moves"
echo "without report (wall/cpu s): ${without[*]} (medians $a / $ac)"
echo "with report    (wall/cpu s): ${with[*]} (medians $b / $bc)"
awk -v a="$a" -v b="$b" -v ac="$ac" -v bc="$bc" \
  'BEGIN {printf "ratio with/without: wall %.3f, processor %.3f\n", b / a, bc / ac}'
rm -rf "$work" "$work.jsonl" "$work.time"
