#!/usr/bin/env bash
# Generates deterministic benchmark corpora below DIR (default /tmp/twinsel-bench).
#
# make_corpus.sh [DIR]         the scan and copy corpus:
#   DIR/large  3 GiB: six contents of 64 to 512 MiB, each present twice
#   DIR/small  100,000 files of 1 to 8 KiB in 2,000 directories, about 1 in 10 a duplicate
# make_corpus.sh DIR peers     the corpora of the comparison with other duplicate finders:
#   DIR/peers/large  55 files of 8 to 64 MiB (whole MiB, so unrelated files often share a
#                    size), about 2 GiB, 17 exact copies, 2 near duplicates (same size,
#                    head and tail, one byte changed in the middle)
#   DIR/peers/mixed  20,000 files, heavy-tailed sizes (mostly small, a few up to 100 MiB),
#                    about 1 GiB, 20% exact copies, 100 empty files, 20 near duplicates,
#                    1,000 directories up to 6 levels deep
#   DIR/peers/small  100,000 files of 0 to 16 KiB in 2,000 directories, 30,000 exact
#                    copies, 300 empty files
# The same DIR always gets the same bytes. A finished corpus is kept and not made again.
set -euo pipefail
dir="${1:-/tmp/twinsel-bench}"
if [[ "${2:-}" == peers ]]; then
  exec python3 "$(dirname "${BASH_SOURCE[0]}")/peer_corpora.py" "$dir/peers"
fi
stamp="$dir/.complete-v1"
if [[ -e "$stamp" ]]; then
  echo "corpus ready in $dir"
  exit 0
fi
rm -rf "$dir/large" "$dir/small"
mkdir -p "$dir/large" "$dir/small"

# Large files: an AES-CTR key stream per content is fast and the same on every machine.
stream() {  # stream SEED MIB
  # openssl ends on the closed pipe once head has enough.
  { openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 -in /dev/zero 2>/dev/null ||
    true; } | head -c "$(($2 * 1048576))"
}
sizes=(512 384 256 192 128 64)
for i in "${!sizes[@]}"; do
  mib=${sizes[$i]}
  mkdir -p "$dir/large/set$i/a" "$dir/large/set$i/b/copy"
  stream "$((i + 1))" "$mib" > "$dir/large/set$i/a/content$i.bin"
  cp "$dir/large/set$i/a/content$i.bin" "$dir/large/set$i/b/copy/again$i.bin"
done

# Small files: 40 x 50 directories of 50 files each.
python3 - "$dir/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240611)
made = []
for a in range(40):
    for b in range(50):
        d = os.path.join(root, "g%02d" % a, "d%02d" % b)
        os.makedirs(d)
        for f in range(50):
            if made and rng.random() < 0.1:
                data = made[rng.randrange(len(made))]
            else:
                data = rng.randbytes(rng.randint(1024, 8192))
                if len(made) < 5000:
                    made.append(data)
            with open(os.path.join(d, "f%02d.dat" % f), "wb") as out:
                out.write(data)
PY
sync
touch "$stamp"
echo "corpus ready in $dir"
