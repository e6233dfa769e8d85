#!/usr/bin/env python3
"""The quipdat section of bench/RESULTS.md, from quipdat_bench.sh's results.

Each ratio is taken between the medians of one round, and the figure is the
median over the rounds, with the middle half of the rounds in brackets.

Usage: quipdat_report.py OUT_DIR RESULTS.md   (appends the section)
"""

import datetime
import glob
import json
import os
import re
import statistics
import subprocess
import sys

MIB = 1024 * 1024


def rounds_of(out, group):
    """[{command: median seconds}] for every round of a group."""
    found = []
    for path in sorted(glob.glob("%s/quipdat-%s.r*.json" % (out, group)),
                       key=lambda p: int(re.search(r"\.r(\d+)\.json$", p).group(1))):
        with open(path) as f:
            results = json.load(f)["results"]
        found.append({r["command"]: statistics.median(r["times"]) for r in results})
    return found


def ratio(rounds, command, baseline):
    values = sorted(r[command] / r[baseline] for r in rounds if command in r and baseline in r)
    if not values:
        return None
    q = len(values) // 4
    return statistics.median(values), values[q], values[len(values) - 1 - q]


def median_time(rounds, command):
    return statistics.median(r[command] for r in rounds if command in r)


def seconds(value):
    return "%.3f s" % value if value >= 1 else "%.1f ms" % (value * 1000)


def main():
    out, results_path = sys.argv[1], sys.argv[2]
    meta = {}
    with open("%s/quipdat-meta.txt" % out) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            meta[key] = value
    thoughts = int(meta["thoughts"])
    # When and on what: bench/run's own record, or now and this checkout.
    when = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    try:
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short",
                                 "HEAD"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    if os.path.exists("%s/meta.txt" % out):
        with open("%s/meta.txt" % out) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                if key == "date":
                    when = value
                elif key == "commit":
                    commit = value
    groups = {g: rounds_of(out, g) for g in ("read", "find", "remove", "import")}
    rows = []
    judged = []

    def row(label, group, command, baseline, limit, peer_text):
        r = ratio(groups[group], command, baseline)
        if r is None:
            rows.append("| %s | %s | – | ≤ %.1f× | not measured |" % (label, peer_text, limit))
            return
        value, low, high = r
        verdict = "met" if value <= limit else "missed"
        judged.append((label, limit, value, verdict))
        rows.append("| %s | %s | %s / %s | **%.2f×** [%.2f–%.2f] ≤ %.1f× | %s |" % (
            label, peer_text, seconds(median_time(groups[group], command)),
            seconds(median_time(groups[group], baseline)), value, low, high, limit, verdict))

    row("import --allow-duplicates", "import", "import", "strfile+dd", 1.2, "strfile + dd conv=fsync")
    row("import, duplicates checked (distinct thoughts)", "import", "import-distinct", "strfile+dd-distinct", 1.2,
        "strfile + dd conv=fsync")
    row("export (to /dev/null)", "read", "export", "cat", 2.5, "cat QUIPWELL.DAT")
    row("list", "read", "list", "cat", 2.5, "cat QUIPWELL.DAT")
    row("check", "read", "check", "cat", 2.5, "cat QUIPWELL.DAT")
    row("find -F (literal)", "find", "find-F", "grep", 2.0, "LC_ALL=C grep -c -F")
    row("find -i", "find", "find-i", "grep", 4.0, "LC_ALL=C grep -c -F")
    row("find (regular expression)", "find", "find-regex", "grep", 4.0, "LC_ALL=C grep -c -F")
    row("remove of 100 thoughts", "remove", "remove", "dd-copy", 1.2, "dd copy, conv=fsync")

    imp = groups["import"]
    extra = []
    if imp:
        with_sync = median_time(imp, "dd-fsync")
        without = median_time(imp, "dd-nosync")
        share = (with_sync - without) / median_time(imp, "strfile+dd")
        extra.append("Import floor: strfile %s, dd with conv=fsync %s, without %s; the fsync is %.0f %% of the floor."
                     % (seconds(median_time(imp, "strfile")), seconds(with_sync), seconds(without), share * 100))
        extra.append("Import with the duplicate check (the synthetic text repeats its thoughts, so most are "
                     "skipped): %s." % seconds(median_time(imp, "import-dup")))

    memory = []
    with open("%s/quipdat-rss.txt" % out) as f:
        for line in f:
            name, _, kib = line.rstrip("\n").rpartition(" ")
            try:
                used = int(kib) * 1024
            except ValueError:
                continue
            grows = name.startswith("import") or name.startswith("dedupe")
            per = 2 * thoughts if "full collection" in name else thoughts
            limit = 4 * MIB + (16 * per if grows else 0)
            verdict = "met" if used <= limit else "missed"
            judged.append(("peak memory, " + name, limit, used, verdict))
            memory.append("| %s | %.2f MiB | ≤ %.2f MiB | %s |" % (name, used / MIB, limit / MIB, verdict))

    text = ["", "## quipdat at %s thoughts" % format(thoughts, ","), "",
            "Measured on %s, commit %s, by `bench/quipdat_bench.sh` (which `bench/run` calls). " % (when, commit) +
            "Side by side with its peers in %s interleaved rounds (%s runs of each reading command a round, one of "
            "each writer); medians per round, the ratio's median over the rounds with the middle half in brackets. "
            "Search literal `%s` (%s thoughts, grep counts %s lines), `find -i` with `%s` (%s thoughts), `find` with "
            "`%s` (%s thoughts)." % (
                meta["rounds"], meta["runs"], meta["literal"], meta["literal_thoughts"], meta["literal_grep_lines"],
                meta["caseless"], meta["caseless_thoughts"], meta["regex"], meta["regex_thoughts"]),
            "",
            "| command | peer | quipdat / peer | ratio (target) | |",
            "|---|---|---|---|---|"] + rows + [""] + extra + [
            "",
            "Peak memory of quipdat's own process (`/usr/bin/time -v`); import and dedupe may add 16 bytes a "
            "thought (twice the collection for the import into a full one):",
            "",
            "| command | peak memory | limit | |",
            "|---|---:|---|---|"] + memory + [""]
    missed = [j for j in judged if j[3] != "met"]
    text.append("quipdat targets: %d of %d met%s." % (len(judged) - len(missed), len(judged),
                                                     "; missed: " + ", ".join(j[0] for j in missed) if missed else ""))
    section = "\n".join(text) + "\n"
    sys.stdout.write(section)
    with open(results_path, "a") as f:
        f.write(section)


if __name__ == "__main__":
    main()
