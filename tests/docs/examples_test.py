#!/usr/bin/env python3
"""The examples of the README, of quipdat --help and of the man pages, run.

Every example command line is taken from where a user reads it (the marked
block of README.md, the "Examples:" of quipdat --help, the EXAMPLES of the
pages) and run with sh, in order, on a board that starts with the sample
collection and a few thoughts the examples look for. The board's path
/srv/bbs is this test's board, the pages' data directory the source tree's
data/. A few lines cannot run here and are named, with the reason; any
other line that fails, or that is new and no rule covers, fails the test.
The README itself stays at most 300 lines.

Usage: examples_test.py SOURCE_DIR QUIPWELL QUIPDAT
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source_dir, quipwell, quipdat = (os.path.abspath(a) for a in sys.argv[1:4])

# Lines that are shown but not run here, and why.
NOT_RUN = {
    "quipwell ADD": "the form needs a terminal and keys (tests/e2e/add_mode_test.cc types them)",
    "cp ": "installs units into /etc/systemd/system of this machine",
    "systemctl ": "needs a running systemd",
}


def readme_examples():
    text = open(os.path.join(source_dir, "README.md"), encoding="utf-8").read()
    match = re.search(r"<!-- examples:[^\n]*-->\n(.*?)\n<!-- end of the examples -->", text, re.S)
    if not match:
        sys.exit("FAIL: README.md has no marked examples")
    return [re.sub(r"\s+# .*$", "", line.strip()) for line in match.group(1).splitlines() if line.strip()]


def help_examples():
    text = subprocess.run([quipdat, "--help"], capture_output=True, text=True, check=True).stdout
    block = text.split("\nExamples:\n", 1)
    if len(block) != 2:
        sys.exit("FAIL: quipdat --help shows no examples")
    lines = []
    for line in block[1].splitlines():
        if not line.startswith("  "):
            break
        lines.append(line.strip())
    return lines


def unescape_roff(line):
    for roff, text in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\(ti", "~")):
        line = line.replace(roff, text)
    return line


def page_examples(page):
    text = open(os.path.join(source_dir, "man", page), encoding="utf-8").read()
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH )", text, re.S | re.M)
    if not section:
        sys.exit(f"FAIL: {page} has no EXAMPLES")
    commands = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE\n", section.group(1), re.S | re.M):
        pending = ""
        for line in block.splitlines():
            line = unescape_roff(line)
            if line.endswith(" \\"):
                pending += line[:-1]
                continue
            line, pending = pending + line, ""
            # Unit files and crontab lines are text, not commands.
            if re.match(r"^(\[|[A-Za-z]+=[^ ]*$|\*/)", line):
                continue
            commands.append(line.strip())
    return commands


def make_board(root):
    board = os.path.join(root, "board")
    os.mkdir(board)
    thoughts = open(os.path.join(source_dir, "data", "thoughts.txt"), encoding="utf-8").read()
    extra = ("%\nThe toaster finally learned to sing,\nbut only in the key of burnt.\n"
             "%\nThe modem sang its dial tone song\nto a room that had moved on.\n")
    with open(os.path.join(board, "start.txt"), "w", encoding="utf-8") as f:
        f.write(thoughts.rstrip("\n%") + "\n" + extra)
    run_checked([quipdat, "import", "start.txt"], board)
    os.remove(os.path.join(board, "start.txt"))
    files = {
        "new.txt": "A quip that is new to the board.\n%\n" + ("word " * 10).strip() + "\n",
        "new-quips.txt": "Another new quip, for the dry run.\n",
        "my-quips.txt": "My own quip, long enough to be " + "re-flowed " * 6 + "at forty columns.\n",
        "fixed.txt": "A thought put right at last.\n",
    }
    for name, content in files.items():
        with open(os.path.join(board, name), "w", encoding="utf-8") as f:
            f.write(content)
    return board


def run_checked(args, directory):
    result = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"FAIL: {' '.join(args)}: status {result.returncode}\n{result.stdout}{result.stderr}")


def main():
    # The README is for a user: what the programs are, install, a board set
    # up, everyday use, where to read more; the reference is in the pages.
    lines = open(os.path.join(source_dir, "README.md"), encoding="utf-8").read().count("\n")
    if lines > 300:
        sys.exit(f"FAIL: README.md has {lines} lines; the reference belongs in the man pages, the design in docs/")
    root = tempfile.mkdtemp(prefix="quipwell-examples-")
    try:
        bin_dir = os.path.join(root, "bin")
        os.mkdir(bin_dir)
        for program in (quipwell, quipdat):
            os.symlink(os.path.abspath(program), os.path.join(bin_dir, os.path.basename(program)))
        # The editor of the examples: leaves the text as it is and ends well.
        with open(os.path.join(bin_dir, "code"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --wait ] && [ -f "$2" ] || exit 9\n')
        os.chmod(os.path.join(bin_dir, "code"), 0o755)
        data_dir = os.path.join(source_dir, "data")
        failures, ran, skipped = [], 0, 0
        for where, commands in (("README.md", readme_examples()), ("quipdat --help", help_examples()),
                                ("quipwell.1", page_examples("quipwell.1")),
                                ("quipdat.1", page_examples("quipdat.1"))):
            board = make_board_fresh(root, where)
            for command in commands:
                reason = next((why for start, why in NOT_RUN.items() if command.startswith(start)), None)
                if reason:
                    print(f"not run ({where}): {command}: {reason}")
                    skipped += 1
                    continue
                line = command.replace("@QUIPWELL_DATA_DIR@", data_dir).replace("/srv/bbs", board)
                env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", VISUAL="true", TERM="dumb")
                env.pop("EDITOR", None)
                result = subprocess.run(["sh", "-ec", line], cwd=board, env=env, capture_output=True,
                                        text=True, stdin=subprocess.DEVNULL, timeout=60)
                ran += 1
                if result.returncode != 0:
                    failures.append(f"{where}: {command}: status {result.returncode}\n"
                                    f"{result.stdout}{result.stderr}")
        # The removal by a search also works when nothing matches.
        board = make_board_fresh(root, "nothing matches")
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        count = subprocess.run([quipdat, "count"], cwd=board, capture_output=True, text=True).stdout
        for command in [c for c in readme_examples() + help_examples() if "xargs -r quipdat remove" in c]:
            line = re.sub(r"'[^']*'", "'no thought holds this'", command, count=1)
            result = subprocess.run(["sh", "-ec", line], cwd=board, env=env, capture_output=True, text=True)
            after = subprocess.run([quipdat, "count"], cwd=board, capture_output=True, text=True).stdout
            if result.returncode != 0 or after != count:
                failures.append(f"nothing matches: {line}: status {result.returncode}, count {count!r} "
                                f"then {after!r}\n{result.stderr}")
            ran += 1
        if failures:
            print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
            sys.exit(1)
        print(f"ok: {ran} examples ran, {skipped} shown only")
    finally:
        shutil.rmtree(root)


def make_board_fresh(root, where):
    directory = os.path.join(root, re.sub(r"\W+", "_", where))
    os.mkdir(directory)
    return make_board(directory)


if __name__ == "__main__":
    main()
