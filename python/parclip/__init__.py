# SPDX-License-Identifier: MIT
"""Drop every parenthesised expression from a text, except one whose "("
follows a comma with only whitespace between the two.

    >>> import parclip
    >>> parclip.clip("f(x), (y)")
    'f, (y)'
    >>> parclip.clip(b"a(b)c")
    b'ac'
    >>> stream = parclip.Clipper()
    >>> stream.feed("f(x"), stream.feed("), (y)")
    ('f', ', (y)')

clip() takes a str, which gives a str, or anything with the buffer
protocol, which gives bytes; a Clipper filters a stream chunk by chunk.
"""
from ._parclip import (
    AFTER_COMMA,
    DROPPING,
    KEEPING,
    OUTSIDE,
    Clipper,
    __version__,
    clip,
    kernel_name,
)

__all__ = [
    "AFTER_COMMA",
    "DROPPING",
    "KEEPING",
    "OUTSIDE",
    "Clipper",
    "__version__",
    "clip",
    "kernel_name",
]
