#!/usr/bin/env python3
"""Makes the three corpora of bench/peers.sh below DIR (see make_corpus.sh): large, mixed and
small. Deterministic: the same bytes, names and modification times on every run. A finished
corpus is kept (DIR/.complete-v1) and not made again."""
import os
import random
import sys

MIB = 1 << 20
FIXED_TIME = 1_600_000_000  # every file and directory gets this modification time


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def near(data, rng):
    """The same bytes with one byte in the middle third changed."""
    b = bytearray(data)
    i = len(b) // 3 + rng.randrange(max(1, len(b) // 3))
    b[i] ^= 0x5A
    return bytes(b)


def make_large(root):
    rng = random.Random(11)
    contents = []
    for i in range(36):
        contents.append(rng.randbytes(rng.randint(8, 64) * MIB))
    files = [(f"o{i:02d}.bin", c) for i, c in enumerate(contents)]
    for k, i in enumerate(rng.sample(range(36), 17)):
        files.append((f"copy{k:02d}.bin", contents[i]))
    for k, i in enumerate(rng.sample(range(36), 2)):
        files.append((f"near{k}.bin", near(contents[i], rng)))
    rng.shuffle(files)
    for n, (name, data) in enumerate(files):
        write(os.path.join(root, f"d{n % 5}", name), data)


def directories(rng, count, depth):
    """`count` directory paths (relative), up to `depth` levels deep."""
    dirs = [""]
    while len(dirs) < count + 1:
        parent = rng.choice(dirs)
        if parent.count("/") + 1 >= depth and parent:
            continue
        dirs.append(os.path.join(parent, f"d{len(dirs):04d}") if parent else f"d{len(dirs):04d}")
    return dirs[1:]


def make_mixed(root):
    rng = random.Random(22)
    dirs = directories(rng, 1000, 6)
    total_files, empty, copies, nears = 20_000, 100, 4_000, 20
    originals = total_files - empty - copies - nears
    sizes = []
    for _ in range(originals):
        # Heavy tail: mostly a few KiB, now and then far more.
        sizes.append(min(int(rng.lognormvariate(9.0, 1.8)), 100 * MIB))
    for i in range(4):  # a few large ones
        sizes[rng.randrange(originals)] = rng.randint(40, 100) * MIB
    scale = (1 << 30) / sum(sizes)
    sizes = [max(1, int(s * scale)) if s < 40 * MIB else s for s in sizes]
    contents = [rng.randbytes(s) for s in sizes]
    files = [c for c in contents]
    files += [b""] * empty
    small = [i for i, s in enumerate(sizes) if s < 4 * MIB]
    files += [contents[rng.choice(small)] for _ in range(copies)]
    files += [near(contents[i], rng) for i in rng.sample([i for i in small if sizes[i] > 64], nears)]
    rng.shuffle(files)
    for n, data in enumerate(files):
        write(os.path.join(root, rng.choice(dirs), f"f{n:05d}.dat"), data)


def make_small(root):
    rng = random.Random(33)
    total, empty, copies = 100_000, 300, 30_000
    contents = [rng.randbytes(rng.randint(1, 16 * 1024)) for _ in range(total - empty - copies)]
    files = contents + [b""] * empty + [rng.choice(contents) for _ in range(copies)]
    rng.shuffle(files)
    for n, data in enumerate(files):
        write(os.path.join(root, f"g{n // 2500:02d}", f"d{n // 50 % 50:02d}", f"f{n % 50:02d}.dat"),
              data)


def settle_times(root):
    for here, subdirs, names in os.walk(root, topdown=False):
        for name in names:
            os.utime(os.path.join(here, name), (FIXED_TIME, FIXED_TIME))
        os.utime(here, (FIXED_TIME, FIXED_TIME))


def main():
    top = sys.argv[1]
    stamp = os.path.join(top, ".complete-v1")
    if os.path.exists(stamp):
        print(f"corpora ready in {top}")
        return
    for name, make in (("large", make_large), ("mixed", make_mixed), ("small", make_small)):
        root = os.path.join(top, name)
        if os.path.exists(root):
            os.system(f"rm -rf '{root}'")
        make(root)
        settle_times(root)
    os.sync()
    open(stamp, "w").close()
    print(f"corpora ready in {top}")


if __name__ == "__main__":
    main()
