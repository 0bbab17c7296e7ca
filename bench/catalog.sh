#!/usr/bin/env bash
# The backup catalog's costs, each against a reference run in the same run of this script,
# the two alternating, medians:
#   repeat   a repeat run of an unchanged tree of 60,000 small files (20 x 30 folders of 100
#            files of 512 B to 4 KiB), threads 2, 5 rounds, warm page cache:
#              catalog  `cache C1.db catalog K.db scancopynew TREE B/catN`
#              state    `cache C2.db load S.tsd scancopynew TREE B/stN save S.tsd`, the
#                       recipe without a catalog (the state file tells what is backed up)
#              load     `cache C2.db load S.tsd scancopynew TREE B/ldN`, the same without
#                       writing the state file back: the cache alone plus what the run must
#                       read to copy nothing (a cache alone, without state or catalog,
#                       copies every file again)
#            Each copies nothing. Target: catalog at most 1.10x state.
#   history  365 nights over 100,000 files, 1 in 1,000 changed each night, through the
#            catalog library itself (bench/catalog_history.cc; build it with
#            -DTWINSEL_BENCH=ON). Targets: the database under 100 MB, a file's versions and
#            the last run's tree each under 0.1 s.
#   restore  `catalog K.db restore MIXED OUT` of a backed-up tree of 5,000 files of 4 KiB to
#            4 MiB (about 0.75 GiB, every content distinct) against `cp -a` of the backup
#            folder and `sync`, page cache dropped before each run (where it cannot be
#            dropped, both read it warm), 3 rounds. Target: at most 1.2x.
#   bench/catalog.sh [BUILD_DIR] [WORK_DIR] [SECTION...]
# BUILD_DIR holds a release build (default build/release); WORK_DIR (default
# /tmp/twinsel-bench/catalog, made private) receives the trees, made once, and the backups.
# Without SECTION, all three run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
bin="$build/twinsel"
work="${2:-/tmp/twinsel-bench/catalog}"
shift $(($# < 2 ? $# : 2))
[[ $# -gt 0 ]] && sections=("$@") || sections=(repeat history restore)
mkdir -p "$work"
chmod 0700 "$work"  # the cache and the catalog must lie in a folder only we may write

seconds() {  # seconds COMMAND...: the wall time of one run, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
median() {  # median VALUE...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# makeTree DIR KIND: the deterministic tree of a section, made once.
makeTree() {
  [[ -e "$1.complete" ]] && return
  rm -rf "$1"
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, kind = sys.argv[1], sys.argv[2]
rng = random.Random(20240611)
if kind == "small":
    for a in range(20):
        for b in range(30):
            d = os.path.join(root, "g%02d" % a, "d%02d" % b)
            os.makedirs(d)
            for f in range(100):
                with open(os.path.join(d, "f%03d.dat" % f), "wb") as out:
                    out.write(rng.randbytes(rng.randint(512, 4096)))
else:
    # 4,900 files of 4 KiB to 512 KiB (log-uniform) and 100 of 2 to 4 MiB, 50 folders.
    for i in range(5000):
        d = os.path.join(root, "p%02d" % (i % 10), "q%02d" % (i // 10 % 5))
        os.makedirs(d, exist_ok=True)
        if i % 50 == 49:
            size = rng.randint(2 << 20, 4 << 20)
        else:
            size = int(4096 * 128 ** rng.random())
        with open(os.path.join(d, "m%04d.bin" % i), "wb") as out:
            out.write(rng.randbytes(size))
PY
  sync
  touch "$1.complete"
}

repeatSection() {
  local tree="$work/small" a="$work/repeat"
  makeTree "$tree" small
  rm -rf "$a"
  mkdir -m 0700 "$a"
  find "$tree" -type f -exec cat {} + > /dev/null  # warm page cache
  # The first runs make the caches, the catalog and the state file, and copy every file.
  "$bin" threads 2 cache "$a/c1.db" catalog "$a/k.db" scancopynew "$tree" "$a/B/cat0" > /dev/null
  "$bin" threads 2 cache "$a/c2.db" scancopynew "$tree" "$a/B/st0" save "$a/s.tsd" > /dev/null
  local cat=() st=() ld=() i
  for ((i = 1; i <= 5; i++)); do
    cat+=("$(seconds "$bin" threads 2 cache "$a/c1.db" catalog "$a/k.db" scancopynew "$tree" \
      "$a/B/cat$i")")
    st+=("$(seconds "$bin" threads 2 cache "$a/c2.db" load "$a/s.tsd" scancopynew "$tree" \
      "$a/B/st$i" save "$a/s.tsd")")
    ld+=("$(seconds "$bin" threads 2 cache "$a/c2.db" load "$a/s.tsd" scancopynew "$tree" \
      "$a/B/ld$i")")
  done
  local copied
  copied=$(find "$a/B" -mindepth 1 -type f ! -path "$a/B/cat0/*" ! -path "$a/B/st0/*" | wc -l)
  awk -v c="$(median "${cat[@]}")" -v s="$(median "${st[@]}")" -v l="$(median "${ld[@]}")" \
    -v cs="${cat[*]}" -v ss="${st[*]}" -v ls="${ld[*]}" -v n="$copied" \
    -v files="$(find "$tree" -type f | wc -l)" -v kb="$(du -k "$a/k.db" | cut -f1)" 'BEGIN {
    printf "repeat run, unchanged tree of %d files, threads 2, median of 5 (files copied by the repeats: %d)\n", files, n
    printf "  cache + catalog:                 %.3f s  (%s)\n", c, cs
    printf "  cache + load + save state file:  %.3f s  (%s)\n", s, ss
    printf "  cache + load state file:         %.3f s  (%s)\n", l, ls
    printf "  catalog / state file:            %.3fx (target <= 1.10x)\n", c / s
    printf "  catalog / load only:             %.3fx\n", c / l
    printf "  catalog after 6 runs: %d KiB\n", kb
  }'
}

historySection() {
  if [[ ! -x "$build/catalog_history" ]]; then
    echo "history: $build/catalog_history is missing; configure with -DTWINSEL_BENCH=ON and" \
      "build the target catalog_history" >&2
    return 1
  fi
  "$build/catalog_history" "$work/history" 100000 365
}

dropCaches() {  # the page cache emptied where we may, else every tree read warm
  sync
  if ! { echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null; then
    cat $(find "$work/restore/B" -type f) > /dev/null
  fi
}

restoreSection() {
  local tree="$work/mixed" r="$work/restore"
  makeTree "$tree" mixed
  rm -rf "$r"
  mkdir -m 0700 "$r"
  "$bin" threads 2 catalog "$r/k.db" scancopynew "$tree" "$r/B/night0" > /dev/null
  local cp=() tw=() i dropped=yes
  { echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null || dropped=no
  for ((i = 1; i <= 3; i++)); do
    rm -rf "$r/out-cp" "$r/out-tw"
    dropCaches
    cp+=("$(seconds bash -c 'cp -a "$1" "$2" && sync' - "$r/B/night0" "$r/out-cp")")
    dropCaches
    tw+=("$(seconds "$bin" catalog "$r/k.db" restore "$tree" "$r/out-tw")")
  done
  # The restored tree is the original one.
  diff -r "$tree" "$r/out-tw" > /dev/null || echo "warning: the restored tree differs" >&2
  awk -v c="$(median "${cp[@]}")" -v t="$(median "${tw[@]}")" -v cs="${cp[*]}" \
    -v ts="${tw[*]}" -v dropped="$dropped" -v files="$(find "$tree" -type f | wc -l)" \
    -v mib="$(du -sm "$tree" | cut -f1)" 'BEGIN {
    printf "restore of %d files, %d MiB, page cache dropped before each run: %s, median of 3\n", files, mib, dropped
    printf "  cp -a + sync:  %.2f s  (%s)\n", c, cs
    printf "  restore:       %.2f s  (%s)\n", t, ts
    printf "  restore / cp:  %.3fx (target <= 1.2x)\n", t / c
  }'
  rm -rf "$r/out-cp" "$r/out-tw"
}

for s in "${sections[@]}"; do
  case "$s" in
    repeat) repeatSection ;;
    history) historySection ;;
    restore) restoreSection ;;
    *) echo "unknown section $s" >&2; exit 2 ;;
  esac
done
