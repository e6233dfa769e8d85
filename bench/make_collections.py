#!/usr/bin/env python3
"""Writes the benchmark's thought collections.

For each size N, DIR/N/ gets
  QUIPWELL.DAT   N records of 630 bytes: nine lines of 70 bytes of code page
                 437 text, left-aligned and space-filled;
  thoughts       the same thoughts as a fortune text file, one quip per
                 record, quips separated by lines holding "%", in UTF-8;
  thoughts.dat   its index, made by strfile.

The text is synthetic: words drawn from a fixed vocabulary with a fixed
seed, so every run of the benchmark measures the same bytes. A collection
that is already complete (its stamp file names the same generator version)
is kept, since the largest one takes a few seconds to write.

The configuration file is the program's own default, which bench/run
copies in afterwards.

Usage: make_collections.py [--strfile PATH] DIR N...
"""

import argparse
import os
import random
import subprocess
import sys

LINE_BYTES = 70
LINES = 9
RECORD_BYTES = LINE_BYTES * LINES
STAMP = "bench-collection v2\n"

# Words of the made-up quips. A few carry code page 437 letters above 7Fh,
# written here as the Unicode characters they stand for.
WORDS = """
when the toaster finally learned to sing nobody in our house could agree
on the key yesterday my umbrella filed for a patent on rain that falls
sideways a wise goat once told me never trust stairs they are always up
to something if you whisper to a cactus it will pretend not to hear you
the moon is just a nightlight somebody forgot to switch off my neighbour
keeps a ladder in the fridge for reaching the cold cuts on the top shelf
every sock that vanishes becomes a star in the dryer galaxy café naïve
über déjà vu piñata soufflé façade crème brûlée ménage jalapeño
maybe the fish are wet because the ocean never learned how to dry off
i tried to teach my cat algebra but she kept carrying the one away
""".split()


def thought_lines(rng):
    """Lines of one thought: one to nine lines of up to 70 characters."""
    count = rng.choice((1, 2, 2, 3, 3, 3, 4, 4, 5, 6, 7, 9))
    lines = []
    for _ in range(count):
        limit = rng.randint(24, LINE_BYTES)
        words = []
        length = -1
        while True:
            word = rng.choice(WORDS)
            if length + 1 + len(word) > limit:
                break
            words.append(word)
            length += 1 + len(word)
        lines.append(" ".join(words) if words else rng.choice(WORDS))
    lines[0] = lines[0][0].upper() + lines[0][1:]
    return lines


def write_collection(directory, count, strfile):
    os.makedirs(directory, exist_ok=True)
    stamp_path = os.path.join(directory, "stamp")
    try:
        with open(stamp_path) as f:
            if f.read() == STAMP + "%d\n" % count:
                return False
    except FileNotFoundError:
        pass

    rng = random.Random(20241223 + count)
    blank_line = b" " * LINE_BYTES
    # A pool of distinct thoughts, reused for the large collections: the
    # program reads one record by its position, so the content of the others
    # only has to be well-formed.
    pool_size = min(count, 20000)
    records = []
    quips = []
    for _ in range(pool_size):
        lines = thought_lines(rng)
        encoded = [line.encode("cp437").ljust(LINE_BYTES, b" ") for line in lines]
        encoded += [blank_line] * (LINES - len(encoded))
        record = b"".join(encoded)
        assert len(record) == RECORD_BYTES
        records.append(record)
        quips.append(("\n".join(lines) + "\n%\n").encode("utf-8"))

    dat_path = os.path.join(directory, "QUIPWELL.DAT")
    text_path = os.path.join(directory, "thoughts")
    chunk = 4096
    with open(dat_path, "wb") as dat, open(text_path, "wb") as text:
        for start in range(0, count, chunk):
            indices = [rng.randrange(pool_size) if n >= pool_size else n
                       for n in range(start, min(count, start + chunk))]
            dat.write(b"".join(records[i] for i in indices))
            text.write(b"".join(quips[i] for i in indices))
    if os.path.getsize(dat_path) != count * RECORD_BYTES:
        sys.exit("%s: wrong size" % dat_path)

    subprocess.run([strfile, "-s", text_path], check=True)
    with open(stamp_path, "w") as f:
        f.write(STAMP + "%d\n" % count)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--strfile", default="strfile")
    parser.add_argument("directory")
    parser.add_argument("sizes", nargs="+", type=int)
    args = parser.parse_args()
    for size in args.sizes:
        made = write_collection(os.path.join(args.directory, str(size)), size,
                                args.strfile)
        print("  %9d thoughts: %s" % (size, "written" if made else "kept"))


if __name__ == "__main__":
    main()
