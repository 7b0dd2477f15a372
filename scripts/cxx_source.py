"""The C++ sources the checks in this folder read, and the tokens they see in them.

A token is a string (raw strings too), a character, a comment, a number, a name or
one piece of punctuation; preprocessor lines are left out, line numbers kept.
"""

import os
import re
import subprocess

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TOKEN = re.compile(
    r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.']|'(?=[0-9A-Za-z]))*)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>->|::|\.\.\.|[^\sA-Za-z_0-9])
  | (?P<space>\s+)
    """,
    re.VERBOSE,
)


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def strip_preprocessor(text):
    # Blank out directive lines (with their continuations), keeping line numbers.
    out, continued = [], False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        out.append("" if directive else line)
    return "\n".join(out)


def tokenize(text, comments=False):
    """The tokens of the text; comments among them only when asked for."""
    tokens, line, pos = [], 1, 0
    text = strip_preprocessor(text)
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:  # a stray character: step over it
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if m.group("raw") is not None:
            kind = "string"
        if kind != "space" and (comments or kind != "comment"):
            tokens.append(Token(kind, m.group(0), line))
        line += m.group(0).count("\n")
        pos = m.end()
    return tokens


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def tracked(outside=()):
    """The C++ sources git tracks, as paths from the top, but those under `outside`."""
    files = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True,
                           check=True).stdout.split()
    return [f for f in files if f.endswith(SOURCE_SUFFIXES) and not any(f.startswith(o) for o in outside)]


def sources(args, outside=()):
    """The files named (a folder: every source below it), or by default the tracked ones."""
    if not args:
        return [os.path.join(ROOT, f) for f in tracked(outside)]
    found = []
    for arg in args:
        if os.path.isdir(arg):
            for root, _, names in os.walk(arg):
                found += [os.path.join(root, n) for n in sorted(names) if n.endswith(SOURCE_SUFFIXES)]
        else:
            found.append(arg)
    return found
