#!/usr/bin/env python3
"""Every name a message shows goes through the one quoting function.

Reads the product sources (src/**/*.cc and *.h, not the *_test.cc beside
them, and not platform/quoting.cc, the function itself) and fails on:

1. A value named as a path, file, name, directory, operand, argument or
   editor command (the last word of the expression: path, file, name, dir,
   directory, operand, argv, editor, tmpdir, with an s or a trailing _)
   that is joined into a text with +, += or append(), or written whole
   with Error(), Diagnostic() or Out(), unless it is an argument of
   QuoteName() or ShellQuote() (which quotes through QuoteName). A join
   that builds a path is not a message: the literal beside the value
   begins or ends with "/", is ".", or is a hidden name's "." and capital
   (".QUIPWELL"). Constants (kName) are the program's own texts.
2. A label (in this code, a name as messages show it: import's inputs,
   replace's and edit's texts) that is given a value other than
   QuoteName(...), a string literal, another label, or a choice (?:) of
   those.
3. A value put between literal single quotes ("unknown command '" + x +
   "'"): an operand inside a sentence takes QuoteName(x, Plain::InQuotes).

What it cannot see: a name that reaches a message under another word for
a variable, or through a path join that is then shown, or a function that
builds the text elsewhere; the e2e test ShownNamesTest runs every place
that shows a name with hostile ones. The few joins below are not messages.

Usage: shown_names_check.py SOURCE_DIR
"""
import glob
import os
import re
import sys

source_dir = os.path.abspath(sys.argv[1])

# (source, a piece of the line): why the join there is not a message.
NOT_MESSAGES = {
    ("src/driver/program.cc", "tail += argv[i]"): "the command tail, which is matched, never shown",
    ("src/quipdat/editor.cc", 'editor + " \\"$1\\""'): "the shell command that runs the editor",
    ("src/quipdat/commands.cc", '"  " + std::string(command.name)'): "the usage text, from the command table",
    ("src/quipdat/commands.cc", "left += std::string(o.name)"): "the usage text, from the option table",
}

WORD = re.compile(r"(path|file|name|dir|directory|operand|argv|editor|tmpdir)s?_?$", re.I)
IDENT = r"[A-Za-z_]\w*"
# A value: a variable, a member, an element or an accessor called with no
# arguments, perhaps as std::string(...) or std::string_view(...).
EXPR = rf"(?:{IDENT}::)*{IDENT}(?:(?:\.|->){IDENT}(?:\(\))?|\[[^\]\n]*\])*"
VALUE = rf"(?:std::string(?:_view)?\(\s*(?P<w>{EXPR})\s*\)|(?<![\w.:>])(?P<v>{EXPR})(?![\w(]))"


def tokenize(text):
    """The text with comments blanked and every string literal as a token
    of its kind: "p" a path part, "b" beginning with a quote, "e" ending
    with one, "t" other text. Line ends stay where they were."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i) + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            body = text[i + 1:j]
            kind = ""
            if body.startswith("/") or body.endswith("/") or body == "." or re.match(r"\.[A-Z]", body):
                kind += "p"
            if body.startswith("'"):
                kind += "b"
            if body.endswith("'"):
                kind += "e"
            out.append('"' + (kind or "t") + '"')
            i = j + 1
        elif c == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append("'c'")
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def quoting_spans(code):
    """The argument lists of QuoteName(...) and ShellQuote(...) calls."""
    spans = []
    for m in re.finditer(r"\b(?:QuoteName|ShellQuote)\(", code):
        depth, j = 1, m.end()
        while depth:
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        spans.append((m.end(), j))
    return spans


def shown_form(rhs):
    rhs = rhs.strip()
    if "?" in rhs:
        return all(shown_form(part) for part in re.split(r"(?<!:):(?!:)", rhs.split("?", 1)[1]))
    return bool(re.match(r'(platform::)?QuoteName\(|"', rhs)) or bool(re.search(r"label_?$", rhs))


def check(path):
    relative = os.path.relpath(path, source_dir)
    source = open(path, encoding="utf-8").read()
    lines = source.split("\n")
    code = tokenize(source)
    spans = quoting_spans(code)
    line = lambda at: code.count("\n", 0, at) + 1
    found = []

    def named(m):
        expr = m.group("w") or m.group("v")
        last = re.split(r"\.|->|::", re.sub(r"\[[^\]]*\]|\(\)", "", expr))[-1]
        if not WORD.search(last) or re.match(r"k[A-Z]", last):
            return None
        if any(relative == where and piece in lines[line(m.start()) - 1] for where, piece in NOT_MESSAGES):
            return None
        if any(start <= m.start() and m.end() <= end for start, end in spans):
            return None
        return expr

    for m in re.finditer(rf'(?P<before>"\w+"\s*)?(?<!\+)(?:\+=?|\bappend\()\s*{VALUE}', code):
        expr = named(m)
        if expr and "p" not in (m.group("before") or ""):
            found.append((relative, line(m.start("w") if m.group("w") else m.start("v")), f"{expr} joined into a text"))
    for m in re.finditer(rf'{VALUE}\s*\+(?![+=])(?P<after>\s*"\w+")?', code):
        expr = named(m)
        if expr and "p" not in (m.group("after") or ""):
            found.append((relative, line(m.start()), f"{expr} joined into a text"))
    for m in re.finditer(rf"\b(?:Error|Diagnostic|Out)\(\s*{VALUE}\s*\)", code):
        expr = named(m)
        if expr:
            found.append((relative, line(m.start()), f"{expr} written as a message"))
    for m in re.finditer(r"\blabel_?\s*=(?!=)(?P<rhs>[^;,}]+)", code):
        if not shown_form(m.group("rhs")):
            found.append((relative, line(m.start()), f"a label set from {m.group('rhs').strip()}"))
    for m in re.finditer(r'"\w*e\w*"\s*\+(?P<value>[^;]+?)\+\s*"\w*b\w*"', code):
        found.append((relative, line(m.start()), f"{m.group('value').strip()} between literal quotes"))
    return sorted(set(found))


sources = [p for p in glob.glob(os.path.join(source_dir, "src", "**", "*.*"), recursive=True)
           if p.endswith((".cc", ".h")) and not p.endswith("_test.cc")
           and not p.endswith(os.path.join("platform", "quoting.cc"))]
problems = [problem for path in sorted(sources) for problem in check(path)]
for relative, number, what in problems:
    print(f"{relative}:{number}: {what}")
if problems:
    print(f"{len(problems)} names shown without QuoteName (see {os.path.basename(__file__)})")
    sys.exit(1)
print(f"{len(sources)} sources: every name a message shows goes through QuoteName")
