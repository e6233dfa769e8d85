#!/usr/bin/env python3
"""Every program text the documents quote is one the programs really say.

The quoted texts of README.md, docs/*.md and the man pages ("…" in
Markdown outside code; \\(dq…\\(dq and \\(lq…\\(rq in the pages) must each
be found in the programs' sources, in the system's own error messages
(which quipdat reports as they are), or in what the programs print in a
few runs made here for the texts they build from parts. N and M in a quote
stand for numbers. The few quotes that are not the programs' texts are
listed below with the reason.

Usage: quotes_test.py SOURCE_DIR QUIPWELL QUIPDAT
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

source_dir, quipwell, quipdat = (os.path.abspath(a) for a in sys.argv[1:4])

NOT_PROGRAM_TEXTS = {
    "Deep Thoughts": "what the quips are called",
    "ADD now": "an argument, not a text",
    "   Add": "an argument, not a text",
    "%": "the separator of the text format",
    "userA": "what lintian reads in the machine code",
    "none found": "the meaning of find's status 1",
}

ROFF = [("\\-", "-"), ("\\ ", " "), ("\\[u2665]", "\u2665"), ("\\[u263A]", "\u263a"), ("\\[<-]", "\u2190"),
        ("\\(sc", "\u00a7"), ("\\(em", "\u2014"), ("\\(aq", "'"), ("\\fB", ""), ("\\fR", ""), ("\\fI", ""),
        ("\\c", "")]


def markdown_quotes(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = "\n".join(line for line in text.split("\n") if not line.startswith("    "))
    text = re.sub(r"`[^`]*`", "", text)
    return re.findall(r"\"([^\"]+)\"", re.sub(r"\s+", " ", text))


def page_quotes(path):
    text = open(path, encoding="utf-8").read()
    # The message forms shown as examples of output count as quotes.
    forms = [unroff(line) for block in re.findall(r"^\.EX\n(.*?)^\.EE\n", text, re.S | re.M)
             for line in block.splitlines() if line.startswith("quipdat: ")]
    text = re.sub(r"^\.EX\n.*?^\.EE\n", "", text, flags=re.S | re.M)
    text = re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M)
    for mark in ("\\(dq", "\\(lq", "\\(rq"):
        text = text.replace(mark, "\x01")
    quotes = []
    for quote in re.findall(r"\x01(.*?)\x01", re.sub(r"\s+", " ", text)):
        # Macro arguments in double quotes lose them; the blanks between
        # arguments of .RB and the like join nothing.
        quote = unroff(re.sub(r'" | "|"', "", quote))
        quotes.append(quote.strip() if quote.strip() else quote)
    return quotes + forms


def unroff(text):
    for roff, plain in ROFF:
        text = text.replace(roff, plain)
    return text


def source_text():
    parts = []
    for path in glob.glob(os.path.join(source_dir, "src", "**", "*.cc"), recursive=True) + \
            glob.glob(os.path.join(source_dir, "src", "**", "*.h"), recursive=True):
        if path.endswith("_test.cc"):
            continue
        text = open(path, encoding="utf-8").read()
        # Adjacent string literals are one text.
        parts.append(re.sub(r"\"\s*\n\s*\"", "", text))
    return "\n".join(parts)


def outputs():
    """What the programs print where they build a text from parts."""
    root = tempfile.mkdtemp(prefix="quipwell-quotes-")
    said = []

    def run(*args, directory=root):
        result = subprocess.run(list(args), cwd=directory, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb"))
        said.append(result.stdout + result.stderr)

    try:
        run(quipdat, "import", os.path.join(source_dir, "data", "thoughts.txt"))
        run(quipdat, "show", "999")
        run("sh", "-c", f"'{quipdat}' add 'A thought whose report is lost' >/dev/full")
        run(quipdat, "check")
        os.remove(os.path.join(root, "QUIPWELL.LCK"))
        os.mkdir(os.path.join(root, "QUIPWELL.LCK"))
        run(quipdat, "add", "A thought the lock stops")
        os.rmdir(os.path.join(root, "QUIPWELL.LCK"))
        os.symlink("nowhere", os.path.join(root, "QUIPWELL.LCK"))
        run(quipdat, "add", "A thought the lock stops")
        os.remove(os.path.join(root, "QUIPWELL.LCK"))
        with open(os.path.join(root, "QUIPWELL.DAT"), "ab") as data:
            data.write((" " * 70 + "\x07" + " " * 69 + " " * 490).encode("ascii") * 25)
        run(quipdat, "check")
    finally:
        shutil.rmtree(root)
    return "\n".join(said)


# Words of a quote that stand for something: numbers, and the parts of a
# message form.
PLACEHOLDER = re.compile(r"\b([NM])\b|\b(?:NAME|TEXT|REASON)\b|what was not done")


def pattern_of(quote):
    pattern, at = "", 0
    for match in PLACEHOLDER.finditer(quote):
        pattern += re.escape(quote[at:match.start()]) + (r"\d+" if match.group(1) else r".+")
        at = match.end()
    return re.compile(pattern + re.escape(quote[at:]))


def main():
    quotes = []
    for path in [os.path.join(source_dir, "README.md")] + sorted(glob.glob(os.path.join(source_dir, "docs", "*.md"))):
        quotes += [(os.path.relpath(path, source_dir), q) for q in markdown_quotes(path)]
    for path in sorted(glob.glob(os.path.join(source_dir, "man", "*.[0-9]"))):
        quotes += [(os.path.relpath(path, source_dir), q) for q in page_quotes(path)]
    sources = source_text()
    system = "\n".join(os.strerror(n) for n in range(1, 134))
    said = outputs()
    false, checked = [], 0
    for where, quote in quotes:
        if quote in NOT_PROGRAM_TEXTS or len(quote) == 1:
            continue
        checked += 1
        if quote in sources or quote in system:
            continue
        if pattern_of(quote).search(said):
            continue
        false.append(f"{where}: \"{quote}\" is said by neither program")
    if false:
        print("\n".join("FAIL: " + f for f in false), file=sys.stderr)
        sys.exit(1)
    print(f"ok: {checked} quotes, each a text of the programs")


if __name__ == "__main__":
    main()
