#!/usr/bin/env bash
# Scan benchmark, warm cache, one run of everything:
#   large files: twinsel with threads 1 and 2 (scan ... save, which hashes every file)
#                against the single-core SHA-256 speed of
#                `openssl speed` (times min(threads, cores)) and against find | xargs sha256sum
#   small files: twinsel with threads 1 and 2 against the same pipeline, in files per second
#   peak resident memory of scans of both corpora
# Usage: bench/scan.sh [CORPUS_DIR] [TWINSEL_BINARY]
# The corpus is made by make_corpus.sh when missing (default /tmp/twinsel-bench); the binary
# defaults to the release build. Each figure is the best of REPEAT runs (default 3).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="${1:-/tmp/twinsel-bench}"
bin="${2:-$here/../build/release/twinsel}"
repeat="${REPEAT:-3}"
[[ -x "$bin" ]] || { echo "no binary at $bin (build the release preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "install the time package" >&2; exit 1; }
"$here/make_corpus.sh" "$corpus" >/dev/null
large="$corpus/large"
small="$corpus/small"
cores=$(nproc)

# Warm the page cache, so that every run below reads from memory.
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null

bytesOf() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}'; }
filesOf() { find "$1" -type f | wc -l; }

# best SECONDS of `repeat` runs of the command.
best() {
  local bestTime="" start end t
  for ((i = 0; i < repeat; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}')
    if [[ -z "$bestTime" ]] || awk -v t="$t" -v b="$bestTime" 'BEGIN {exit !(t < b)}'; then
      bestTime=$t
    fi
  done
  echo "$bestTime"
}
pipeline() { find "$1" -type f -print0 | xargs -0 sha256sum; }
# With a save in the script every file is hashed whole: without one, files that can have no
# twin would be left unread and pairs compared byte by byte, which is not what this measures.
state="$(mktemp -d)"
trap 'rm -rf "$state"' EXIT
scan() { "$bin" threads "$1" scan "$2" save "$state/state.tsd"; }
peakKiB() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN {printf "%.0f", n / t}'; }

echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg), best of $repeat"
limit=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 -mr 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}')
echo "openssl SHA-256, 1 MiB blocks, one core: $(rate "$limit" 1e6) MB/s"

largeBytes=$(bytesOf "$large")
largeFiles=$(filesOf "$large")
t1=$(best scan 1 "$large")
t2=$(best scan 2 "$large")
tp=$(best pipeline "$large")
r1=$(rate "$largeBytes" "$t1")
r2=$(rate "$largeBytes" "$t2")
rp=$(rate "$largeBytes" "$tp")
two=$((cores < 2 ? cores : 2))
echo
echo "large: $largeFiles files, $(rate "$largeBytes" 1048576) MiB"
echo "  twinsel threads 1    $t1 s  $(rate "$r1" 1e6) MB/s  $(ratio "$r1" "$limit") x SHA-256 limit (target >= 0.85)"
echo "  twinsel threads 2    $t2 s  $(rate "$r2" 1e6) MB/s  $(ratio "$r2" "$(awk -v l="$limit" -v n="$two" 'BEGIN {print l * n}')") x SHA-256 limit x $two (target >= 0.85)"
echo "  sha256sum pipeline   $tp s  $(rate "$rp" 1e6) MB/s"
echo "  twinsel threads 1 / pipeline: $(ratio "$r1" "$rp"), threads 2 / pipeline: $(ratio "$r2" "$rp")"

smallFiles=$(filesOf "$small")
s1=$(best scan 1 "$small")
s2=$(best scan 2 "$small")
sp=$(best pipeline "$small")
f1=$(rate "$smallFiles" "$s1")
f2=$(rate "$smallFiles" "$s2")
fp=$(rate "$smallFiles" "$sp")
echo
echo "small: $smallFiles files in $(find "$small" -type d | wc -l) directories, $(rate "$(bytesOf "$small")" 1048576) MiB"
echo "  twinsel threads 1    $s1 s  $f1 files/s"
echo "  twinsel threads 2    $s2 s  $f2 files/s"
echo "  sha256sum pipeline   $sp s  $fp files/s"
echo "  twinsel threads 1 / pipeline: $(ratio "$f1" "$fp"), threads 2 / pipeline: $(ratio "$f2" "$fp") (target > 1)"

echo
echo "peak resident memory (KiB): large threads 1 $(peakKiB "$bin" threads 1 scan "$large")," \
  "large threads 2 $(peakKiB "$bin" threads 2 scan "$large")," \
  "small threads 2 $(peakKiB "$bin" threads 2 scan "$small")"
