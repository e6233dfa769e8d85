#!/usr/bin/env python3
"""Lines for grep and a search literal for the quipdat benchmark.

Writes the data file with a line feed after every 70 bytes (the records as
lines, which is what grep searches), and prints three lines: a literal of
two adjacent words that about 0.1 % of the thoughts hold, a regular
expression that matches the same thoughts in another way, and the literal
in capitals for a search that ignores case.

Usage: quipdat_literal.py QUIPWELL.DAT LINES_OUT
"""

import collections
import sys

RECORD = 630
LINE = 70


def main():
    data_path, lines_path = sys.argv[1], sys.argv[2]
    pairs = collections.Counter()
    sampled = 0
    with open(data_path, "rb") as data, open(lines_path, "wb") as lines:
        while True:
            record = data.read(RECORD * 4096)
            if not record:
                break
            for at in range(0, len(record) - RECORD + 1, RECORD):
                rows = [record[at + k * LINE:at + (k + 1) * LINE] for k in range(9)]
                lines.write(b"".join(row + b"\n" for row in rows))
                if sampled < 200000:
                    sampled += 1
                    seen = set()
                    for row in rows:
                        # Counted without case, so that the search that
                        # ignores case finds about as many; ASCII words
                        # only, the same in code page 437 and in UTF-8.
                        words = row.lower().split()
                        seen.update(a + b" " + b for a, b in zip(words, words[1:])
                                    if a.isalpha() and b.isalpha() and a.isascii() and b.isascii())
                    pairs.update(seen)
    target = sampled / 1000
    literal = min(sorted(pairs), key=lambda pair: abs(pairs[pair] - target)).decode("ascii")
    first, second = literal.split(" ")
    print(literal)
    print("%s (%s|%s)" % (first, second, second + "zzz"))
    print(literal.upper())


if __name__ == "__main__":
    main()
