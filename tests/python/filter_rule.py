# SPDX-License-Identifier: MIT
"""What the tests of the Python module hold it against: the rule of the
filter in plain Python, one character at a time, and the table of inputs and
outputs that every other test of the filter uses, read from
tests/filter_cases.h as it stands."""
import re
from pathlib import Path

OUTSIDE, DROPPING, AFTER_COMMA, KEEPING = range(4)
WHITESPACE = frozenset(" \t\n\v\f\r")

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent


def reference_clip(text, state=OUTSIDE):
    """(what text keeps, the state after it), for a str or for bytes, which
    are taken a byte at a time."""
    chars = text if isinstance(text, str) else text.decode("latin-1")
    kept = []
    for c in chars:
        if state == OUTSIDE:
            if c == "(":
                state = DROPPING
                continue
            if c == ",":
                state = AFTER_COMMA
        elif state == DROPPING:
            if c == ")":
                state = OUTSIDE
            continue
        elif state == AFTER_COMMA:
            if c == "(":
                state = KEEPING
            elif c not in WHITESPACE:
                state = OUTSIDE
        elif c == ")":  # KEEPING: the first ")" ends the expression, and is kept
            state = OUTSIDE
        kept.append(c)
    out = "".join(kept)
    return (out if isinstance(text, str) else out.encode("latin-1")), state


_ESCAPE = re.compile(rb'\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)', re.S)
_SIMPLE_ESCAPES = {b"n": 10, b"t": 9, b"v": 11, b"f": 12, b"r": 13, b"a": 7, b"b": 8,
                   b"\\": 92, b'"': 34, b"'": 39, b"?": 63}


def _c_string(literal):
    """The bytes of the body of a C string literal."""
    def one(match):
        escape = match.group(1)
        if escape[:1] == b"x":
            return bytes([int(escape[1:], 16)])
        if escape[:1].isdigit():
            return bytes([int(escape, 8)])
        return bytes([_SIMPLE_ESCAPES[escape]])
    return _ESCAPE.sub(one, literal)


def filter_cases():
    """The (input, output) pairs of filter_cases[] in tests/filter_cases.h,
    as bytes."""
    header = (SOURCE_DIR / "tests" / "filter_cases.h").read_bytes()
    table = re.search(rb"filter_cases\[\] = \{\n(.*?)\n\};", header, re.S)
    if table is None:
        raise ValueError("tests/filter_cases.h: no table filter_cases[] found")
    cases = []
    for line in table.group(1).splitlines():
        # The input and the output come first, before any comment.
        literals = re.findall(rb'"((?:[^"\\]|\\.)*)"(?:sv)?', line)
        if len(literals) < 2:
            raise ValueError(f"tests/filter_cases.h: cannot read the case {line!r}")
        cases.append((_c_string(literals[0]), _c_string(literals[1])))
    return cases


def project_version():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(parclip VERSION ([0-9.]+)", cmake).group(1)
