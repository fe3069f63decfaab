# SPDX-License-Identifier: MIT
import sys
from typing import Final, overload

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

__version__: Final[str]

OUTSIDE: Final[int]
DROPPING: Final[int]
AFTER_COMMA: Final[int]
KEEPING: Final[int]

@overload
def clip(text: str, /) -> str: ...
@overload
def clip(text: Buffer, /) -> bytes: ...
def kernel_name() -> str: ...

class Clipper:
    def __init__(self) -> None: ...
    @overload
    def feed(self, chunk: str, /) -> str: ...
    @overload
    def feed(self, chunk: Buffer, /) -> bytes: ...
    @property
    def state(self) -> int: ...
