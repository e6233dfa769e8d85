#!/usr/bin/env python3
"""Turns the raw results of bench/run into a table.

Usage: report.py OUTDIR RESULTS.md

Reads OUTDIR (meta.txt, time-N.json, strace-N.txt, callgrind-N.i.out,
rss-N.i.txt, pty.txt, ...), prints the table on standard output and writes
it, with the date and the machine, to RESULTS.md.
"""

import glob
import json
import os
import re
import sys

# Targets: (label, limit, unit). A figure meets its target when it is at
# most the limit.
T_FORTUNE = 0.30
T_TRUE = 1.35
T_SCALE = 1.05
T_SYSCALLS = 60
T_INSTRUCTIONS = 350_000
T_RSS_KIB = 2.5 * 1024
T_CHAR = 24
T_CTRL_Y = 64
T_FIRST_DRAW = 600
T_IDLE_MS = 10


def key_values(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 1)
                if len(parts) == 2:
                    values[parts[0]] = parts[1]
    except FileNotFoundError:
        pass
    return values


def verdict(value, limit):
    if value is None:
        return "not measured"
    return "met" if value <= limit else "**missed**"


# Target label -> (limit text, limit, [(figure, where)]), filled as the
# tables are written, for the summary at the top.
JUDGED = {}


def where_of(size):
    return "{:,} thought{}".format(int(size), "" if int(size) == 1 else "s")


def judge(label, limit_text, limit, value, where, shown):
    entry = JUDGED.setdefault(label, (limit_text, limit, []))
    if value is not None:
        entry[2].append((value, where, shown))
    return verdict(value, limit)


def fmt_ms(seconds):
    return "%.3f ms" % (seconds * 1000) if seconds is not None else "–"


def fmt_ratio(value):
    return "%.2f×" % value if value is not None else "–"


def fmt_int(value):
    return "{:,}".format(value) if value is not None else "–"


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return None
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def timings(out, size):
    """Pooled run times of each command over all rounds, and each round's
    medians."""
    pooled = {}
    rounds = []
    for path in sorted(glob.glob(os.path.join(out, "time-%s.r*.json" % size))):
        with open(path) as f:
            results = json.load(f)["results"]
        rounds.append({r["command"]: r["median"] for r in results})
        for r in results:
            pooled.setdefault(r["command"], []).extend(r["times"])
    return {name: median(times) for name, times in pooled.items()}, rounds


def round_ratios(rounds_a, a, rounds_b, b):
    """Median and quartiles over the rounds of one round's ratio a / b."""
    ratios = sorted(ra[a] / rb[b] for ra, rb in zip(rounds_a, rounds_b)
                    if a in ra and b in rb and rb[b])
    if not ratios:
        return None, ""
    n = len(ratios)
    return median(ratios), "%.2f–%.2f" % (ratios[n // 4], ratios[(3 * n) // 4])


def strace_total(out, size):
    try:
        with open(os.path.join(out, "strace-%s.txt" % size)) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None, []
    total = None
    calls = []
    for line in lines:
        tokens = line.split()
        if len(tokens) >= 5 and tokens[-1] == "total":
            total = int(tokens[3])
        elif len(tokens) >= 5 and re.match(r"^\d+\.\d+$", tokens[0]):
            calls.append((tokens[-1], int(tokens[3])))
    return total, calls


def callgrind_total(out, size):
    totals = []
    for path in sorted(glob.glob(os.path.join(out, "callgrind-%s.*.out" % size))):
        with open(path) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    totals.append(int(line.split()[1]))
                    break
    return totals


def max_rss_kib(out, size):
    values = []
    for path in glob.glob(os.path.join(out, "rss-%s.*.txt" % size)):
        with open(path) as f:
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
            if m:
                values.append(int(m.group(1)))
    return max(values) if values else None


def main():
    out, results_path = sys.argv[1], sys.argv[2]
    meta = key_values(os.path.join(out, "meta.txt"))
    sizes = meta.get("sizes", "").split()
    quipwell_ok = meta.get("quipwell_ok") == "1"
    lines = []
    emit = lines.append

    emit("# Benchmark results")
    emit("")
    emit("Measured by `bench/run` on %s, commit %s." % (meta.get("date", "?"), meta.get("commit", "?")))
    emit("Machine: %s cores, %s, Linux %s. hyperfine %s, fortune-mod %s; %s timed runs per "
         "command and size after %s warm-up runs per invocation." % (
             meta.get("cores", "?"), meta.get("cpu", "?"), meta.get("kernel", "?"),
             meta.get("hyperfine", "?"), meta.get("fortune", "?"), meta.get("runs", "?"),
             meta.get("warmup", "?")))
    emit("")
    if not quipwell_ok:
        emit("The normal run of this build did not write a menu, so its figures are not measured.")
        emit("")
    header_end = len(lines)

    # Wall time.
    emit("## Normal run, wall time")
    emit("")
    emit("Headless (no controlling terminal, standard input from /dev/null, output to /dev/null). "
         "The runs are split into %s rounds; a round is one hyperfine invocation per size with all "
         "commands side by side, the sizes' invocations alternate, and the order of the commands "
         "is reversed every other round. Times are medians of all runs; a ratio is taken between "
         "the medians of one round, and the figure is its median over the rounds, with the middle "
         "half of the rounds in brackets. `file work` is a plain C program doing only the file work "
         "of a normal run (bench/file_work.c): the floor for any implementation." % meta.get("rounds", "?"))
    emit("")
    emit("| thoughts | quipwell | fortune FILE | file work | /bin/true | quipwell / fortune (≤ %.2f) | "
         "quipwell / true (≤ %.2f) | quipwell / file work |" % (T_FORTUNE, T_TRUE))
    emit("|---:|---:|---:|---:|---:|---|---|---|")
    all_rounds = {}
    for size in sizes:
        t, rounds = timings(out, size)
        all_rounds[size] = rounds
        rf, rf_range = round_ratios(rounds, "quipwell", rounds, "fortune")
        rt, rt_range = round_ratios(rounds, "quipwell", rounds, "true")
        rc, rc_range = round_ratios(rounds, "quipwell", rounds, "file-work")
        emit("| {:,} | {} | {} | {} | {} | {} {} [{}] | {} {} [{}] | {} [{}] |".format(
            int(size), fmt_ms(t.get("quipwell")), fmt_ms(t.get("fortune")), fmt_ms(t.get("file-work")),
            fmt_ms(t.get("true")),
            fmt_ratio(rf), judge("normal run / fortune", "≤ %.2f×" % T_FORTUNE, T_FORTUNE, rf,
                                 where_of(size), fmt_ratio(rf)), rf_range,
            fmt_ratio(rt), judge("normal run / /bin/true", "≤ %.2f×" % T_TRUE, T_TRUE, rt,
                                 where_of(size), fmt_ratio(rt)), rt_range,
            fmt_ratio(rc), rc_range))
    emit("")
    if len(sizes) >= 2:
        first, last = sizes[0], sizes[-1]
        # The two sizes' invocations of one round ran one after the other.
        scale, scale_range = round_ratios(all_rounds[last], "quipwell", all_rounds[first], "quipwell")
        floor, _ = round_ratios(all_rounds[last], "true", all_rounds[first], "true")
        emit("{:,} thoughts against {:,}: {} {} [{}] (target ≤ {:.2f}; /bin/true in the same "
             "invocations: {}).".format(int(last), int(first), fmt_ratio(scale),
                                        judge("1,000,000 thoughts / 1 thought", "≤ %.2f×" % T_SCALE, T_SCALE,
                                              scale, "", fmt_ratio(scale)),
                                        scale_range, T_SCALE, fmt_ratio(floor)))
        emit("")
    tty = key_values(os.path.join(out, "headless-check.txt"))
    if tty:
        opened = tty.get("tty_open", "?").strip()
        headless = opened == "none" or "= -1" in opened
        emit("Headless check: %s The normal run's open of /dev/tty: `%s`; a child of hyperfine "
             "could open /dev/tty: %s." % (
                 "confirmed, no terminal." if headless and meta.get("hyperfine_child_tty") == "no"
                 else "**not confirmed**.", opened, meta.get("hyperfine_child_tty", "?")))
        emit("")

    # Counts.
    emit("## Normal run, counts (headless)")
    emit("")
    emit("| thoughts | system calls (≤ %d) | instructions, Ir (≤ %s) | peak memory (≤ 2.5 MiB) |"
         % (T_SYSCALLS, "{:,}".format(T_INSTRUCTIONS)))
    emit("|---:|---|---|---|")
    worst_calls = None
    for size in sizes:
        calls, _ = strace_total(out, size)
        irs = callgrind_total(out, size)
        ir = max(irs) if irs else None
        rss = max_rss_kib(out, size)
        repeat = "" if len(set(irs)) <= 1 else " (runs differ: %s)" % ", ".join(fmt_int(i) for i in irs)
        rss_text = "%.2f MiB" % (rss / 1024) if rss is not None else "–"
        emit("| {:,} | {} {} | {}{} {} | {} {} |".format(
            int(size), fmt_int(calls),
            judge("system calls", "≤ %d" % T_SYSCALLS, T_SYSCALLS, calls, where_of(size),
                  fmt_int(calls)),
            fmt_int(ir), repeat,
            judge("instructions", "≤ {:,}".format(T_INSTRUCTIONS), T_INSTRUCTIONS, ir,
                  where_of(size), fmt_int(ir)),
            rss_text, judge("peak memory", "≤ 2.5 MiB", T_RSS_KIB, rss, where_of(size),
                            rss_text)))
        if calls is not None and (worst_calls is None or calls > worst_calls[1]):
            worst_calls = (size, calls)
    for ref, label in (("file-work", "file work (C)"), ("true", "/bin/true")):
        calls, _ = strace_total(out, ref)
        irs = callgrind_total(out, ref)
        rss = max_rss_kib(out, ref)
        if calls is None and not irs:
            continue
        emit("| {} | {} | {} | {} |".format(label, fmt_int(calls), fmt_int(max(irs) if irs else None),
                                           "%.2f MiB" % (rss / 1024) if rss is not None else "–"))
    emit("")
    emit("Instructions are counted under `setarch -R` (no address randomisation); above one thought "
         "they still vary a little from run to run with the thought that the clock picks.")
    emit("")
    if worst_calls:
        _, breakdown = strace_total(out, worst_calls[0])
        breakdown.sort(key=lambda c: -c[1])
        emit("System calls at {}: {}.".format(
            where_of(worst_calls[0]), ", ".join("%s %d" % c for c in breakdown)))
        emit("")
    try:
        with open(os.path.join(out, "ldd.txt")) as f:
            libs = [l.split()[0] for l in f.read().splitlines() if l.strip()]
        emit("Shared objects loaded (ldd): %s." % ", ".join("`%s`" % l for l in libs))
        emit("")
    except FileNotFoundError:
        pass

    # Add form.
    pty = key_values(os.path.join(out, "pty.txt"))
    emit("## Add form on an 80 × 25 xterm pseudo-terminal")
    emit("")
    emit("| measure | figure | target |")
    emit("|---|---:|---|")

    def num(key):
        try:
            return float(pty[key])
        except (KeyError, ValueError):
            return None

    first = num("first_draw_bytes")
    char = num("char_at_end_max")
    ctrl_y = num("ctrl_y_full_bytes")
    idle = num("idle_cpu_ms_stat")
    idle_ns = num("idle_cpu_ms_schedstat")
    emit("| first draw (header rows and first field) | %s bytes | ≤ %d %s |" % (
        fmt_int(int(first)) if first is not None else "–", T_FIRST_DRAW,
        judge("add form: first draw", "≤ %d bytes" % T_FIRST_DRAW, T_FIRST_DRAW, first, "",
              "%d bytes" % first if first is not None else "")))
    emit("| one character at the end of a field's text (worst of 5: %s) | %s bytes | ≤ %d %s |" % (
        pty.get("char_at_end_bytes", "–"), fmt_int(int(char)) if char is not None else "–", T_CHAR,
        judge("add form: one character", "≤ %d bytes" % T_CHAR, T_CHAR, char, "",
              "%d bytes" % char if char is not None else "")))
    emit("| Ctrl+Y on a full field (40 characters) | %s bytes | ≤ %d %s |" % (
        fmt_int(int(ctrl_y)) if ctrl_y is not None else "–", T_CTRL_Y, judge("add form: Ctrl+Y on a full field", "≤ %d bytes" % T_CTRL_Y, T_CTRL_Y, ctrl_y, "",
                                 "%d bytes" % ctrl_y if ctrl_y is not None else "")))
    idle_text = "–"
    if idle is not None:
        idle_text = "%.0f ms" % idle
        if idle_ns is not None:
            idle_text += " (scheduler: %.2f ms, %s wake-ups)" % (idle_ns, pty.get("idle_wakeups", "?"))
    emit("| processor time while waiting 5 s for a key | %s | ≤ %d ms %s |" % (
        idle_text, T_IDLE_MS, judge("add form: idle processor time", "≤ %d ms" % T_IDLE_MS, T_IDLE_MS, idle,
                                    "", "%.0f ms" % idle if idle is not None else "")))
    emit("")
    extra = []
    for key, label in (("char_first_bytes", "first character of a field"),
                       ("char_all_max", "worst of all 40 characters"),
                       ("char_41_bytes", "41st character (refused, beeps)"),
                       ("next_line_bytes", "Enter to the next field"),
                       ("idle_bytes", "sent while idle"),
                       ("first_draw_ms", "first draw complete after (ms)")):
        if key in pty:
            extra.append("%s: %s" % (label, pty[key]))
    if extra:
        emit("Also: " + "; ".join(extra) + ".")
        emit("")
    problems = [k for k in pty if k.startswith("timeout")]
    if problems:
        emit("The probe timed out in: %s." % ", ".join(problems))
        emit("")
    if pty.get("data_unchanged") == "0":
        emit("Warning: the add-form probe changed its copy of QUIPWELL.DAT.")
        emit("")

    summary = ["## Targets", "", "| target | limit | worst figure | |", "|---|---|---|---|"]
    for label, (limit_text, limit, figures) in JUDGED.items():
        if figures:
            value, where, shown = max(figures, key=lambda f: f[0])
            summary.append("| %s | %s | %s%s | %s |" % (label, limit_text, shown,
                                                        " (%s)" % where if where else "", verdict(value, limit)))
        else:
            summary.append("| %s | %s | – | not measured |" % (label, limit_text))
    summary.append("")
    lines[header_end:header_end] = summary
    text = "\n".join(lines).rstrip() + "\n"
    sys.stdout.write(text)
    with open(results_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
