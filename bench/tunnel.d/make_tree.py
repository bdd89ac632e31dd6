#!/usr/bin/python3
"""Writes a tree shaped like a source checkout, the same for every run (seeded).

usage: make_tree.py FOLDER [--files N] [--bytes N] [--seed N]

Folders three levels deep, mostly small text files (sources, headers, docs), some larger
text files, and a few binary ones (*.bin, to be imported with -kb). The file sizes are drawn
and then scaled so that the whole tree comes to --bytes; the last line on standard output is
JSON with the counts.
"""

import argparse
import json
import math
import os
import random
import sys

WORDS = ("packet stream gate tunnel queue tick relay socket buffer connect reply close open "
         "client server contact handle status window timer event log setting mode state count "
         "length offset index value result error trace frame header payload size byte word line "
         "return if else for while int const auto void struct class static unsigned").split()
KINDS = ((".cpp", 30), (".h", 22), (".txt", 10), (".py", 8), (".md", 6), (".xml", 6),
         (".sh", 4), (".cfg", 4), (".in", 2))
TOPS = ("src", "include", "lib", "tools", "tests", "doc", "share", "contrib", "scripts")


def line_pool(rng, n):
    pool = []
    for _ in range(n):
        indent = " " * (2 * rng.randint(0, 4))
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 11)))
        pool.append(indent + body + rng.choice((";", "", " {", " }", ",", ")")) + "\n")
    return pool


def text_of(rng, pool, size):
    parts = []
    got = 0
    while got < size:
        line = rng.choice(pool)
        parts.append(line)
        got += len(line)
    return "".join(parts).encode("ascii")[:size]


def folders(rng, count):
    names = []
    for top in TOPS:
        names.append(top)
    while len(names) < count:
        parent = rng.choice(names)
        if parent.count("/") >= 3:
            continue
        names.append("%s/%s%02d" % (parent, rng.choice(WORDS), rng.randint(0, 99)))
    return sorted(set(names))


def plan(rng, files, total):
    """[(path, size, binary)] for `files` files whose sizes add up to about `total` bytes."""
    binaries = max(1, files // 70)
    large = max(1, files // 60)
    dirs = folders(rng, max(10, files // 18))
    kinds = [k for k, w in KINDS for _ in range(w)]
    entries = []
    seen = set()
    for i in range(files):
        binary = i < binaries
        folder = rng.choice(dirs)
        ext = ".bin" if binary else rng.choice(kinds)
        name = "%s/%s_%04d%s" % (folder, rng.choice(WORDS), i, ext)
        if name in seen:
            name = "%s/file_%04d%s" % (folder, i, ext)
        seen.add(name)
        if binary:
            raw = rng.uniform(20000, 400000)
        elif i < binaries + large:
            raw = rng.uniform(60000, 300000)
        else:
            raw = min(120000.0, math.exp(rng.gauss(math.log(1800), 1.0)))
        entries.append([name, raw, binary])
    scale = total / sum(e[1] for e in entries)
    return [(name, max(1, int(raw * scale)), binary) for name, raw, binary in entries]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--files", type=int, default=3349)
    parser.add_argument("--bytes", type=int, default=16000000)
    parser.add_argument("--seed", type=int, default=3349)
    args = parser.parse_args()
    if not (1 <= args.files <= 100000 and args.files <= args.bytes <= 2**32):
        parser.error("--files takes 1 to 100000, --bytes at least --files and at most 4 GiB")
    if os.path.exists(args.folder) and os.listdir(args.folder):
        parser.error("%s is not empty" % args.folder)
    rng = random.Random(args.seed)
    pool = line_pool(rng, 4000)
    written = 0
    binary_count = 0
    for name, size, binary in plan(rng, args.files, args.bytes):
        path = os.path.join(args.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = rng.randbytes(size) if binary else text_of(rng, pool, size)
        with open(path, "wb") as out:
            out.write(data)
        written += len(data)
        binary_count += binary
    print(json.dumps({"files": args.files, "bytes": written, "binary_files": binary_count}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
