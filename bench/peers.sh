#!/usr/bin/env bash
# Twinsel against other duplicate finders, warm cache, on the three corpora of
# `make_corpus.sh DIR peers` (large, mixed, small): Twinsel's `threads 2 dry scancleanup`
# beside the default find mode of jdupes (`-r -q`), rdfind (`-dryrun true`) and fdupes
# (`-r -q`), none of which deletes anything. Each figure is the median of RUNS runs
# (default 5), the programs taking turns run by run. The last column is the fastest peer's
# time divided by Twinsel's (above 1: Twinsel is faster).
# Usage: bench/peers.sh [CORPUS_DIR] [TWINSEL_BINARY]
# Then the peak memory per file of its scan of the small corpus, beside that of the same
# scan with a save, which hashes every file.
# The peers are installed from Debian packages when missing (needs root).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="${1:-/tmp/twinsel-bench}"
bin="$(realpath "${2:-$here/../build/release/twinsel}")"
runs="${RUNS:-5}"
[[ -x "$bin" ]] || { echo "no binary at $bin (build the release preset first)" >&2; exit 1; }

missing=()
for p in jdupes rdfind fdupes; do command -v "$p" >/dev/null || missing+=("$p"); done
if ((${#missing[@]} > 0)); then
  echo "installing ${missing[*]}" >&2
  apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi
"$here/make_corpus.sh" "$corpus" peers >/dev/null
top="$corpus/peers"

# rdfind writes results.txt into the working directory: run everything from a scratch one.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

run() {  # run NAME DIR: one timed run, seconds on standard output
  local start end
  start=$EPOCHREALTIME
  case "$1" in
    twinsel) "$bin" threads 2 dry scancleanup "$2" ;;
    jdupes) jdupes -r -q "$2" ;;
    rdfind) rdfind -dryrun true "$2" ;;
    fdupes) fdupes -r -q "$2" ;;
  esac >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

names=(twinsel jdupes rdfind fdupes)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), median of $runs alternating runs"
printf "| %-6s | %8s | %8s | %8s | %8s | %17s |\n" corpus Twinsel jdupes rdfind fdupes "Twinsel / fastest"
printf "|---|---:|---:|---:|---:|---:|\n"
for c in large mixed small; do
  dir="$top/$c"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  declare -A times=()
  for ((i = 0; i < runs; i++)); do
    for n in "${names[@]}"; do times[$n]+="$(run "$n" "$dir") "; done
  done
  declare -A med=()
  for n in "${names[@]}"; do med[$n]=$(tr ' ' '\n' <<<"${times[$n]}" | grep . | median); done
  fastest=$(printf '%s\n' "${med[jdupes]}" "${med[rdfind]}" "${med[fdupes]}" | sort -n | head -1)
  ratio=$(awk -v f="$fastest" -v t="${med[twinsel]}" 'BEGIN {printf "%.2fx", f / t}')
  printf "| %-6s | %7ss | %7ss | %7ss | %7ss | %17s |\n" "$c" "${med[twinsel]}" "${med[jdupes]}" \
    "${med[rdfind]}" "${med[fdupes]}" "$ratio"
  unset times med
done

# Peak memory per file of Twinsel's own scan of the small corpus: leaving files unread and
# comparing pairs must not cost more than hashing every file (the scan with a save).
small="$top/small"
files=$(find "$small" -type f | wc -l)
peakKiB() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
fast=$(peakKiB "$bin" threads 2 scan "$small")
full=$(peakKiB "$bin" threads 2 scan "$small" save "$scratch/state.tsd")
echo
echo "peak memory, small corpus, threads 2: scan $((fast * 1024 / files)) B/file," \
  "scan with a save (every file hashed) $((full * 1024 / files)) B/file," \
  "$(awk -v a="$fast" -v b="$full" 'BEGIN {printf "%.2f", a / b}') (target <= 1)"
