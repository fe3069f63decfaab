# SPDX-License-Identifier: MIT
"""The Python module parclip against the rule in plain Python
(filter_rule.py): the shared table of cases, random texts of every kind of
str and of bytes, every split of a text through a Clipper, every buffer
type, the errors and threads.  Runs under unittest and under pytest alike:

    PYTHONPATH=build/python python3 -m unittest discover -s tests/python
    PYTHONPATH=build/python python3 -m pytest tests/python

With PARCLIP_TEST_MODULE_DIR set, the module must be imported from there.
"""
import array
import ast
import ctypes
import mmap
import os
import random
import sys
import threading
import time
import tracemalloc
import unittest
from pathlib import Path

import parclip
from filter_rule import filter_cases, project_version, reference_clip

try:
    import numpy
except ImportError:
    numpy = None
try:
    import hypothesis
    from hypothesis import strategies
except ImportError:
    hypothesis = None

# Characters the filter treats alike in every kind of str, and the wide ones
# whose code units hold the bytes of "(", ")" and "," (U+0128, U+2C29,
# U+012C, U+10028, ...) or of whitespace (U+2028, U+0085, U+00A0, which are
# not whitespace here), and lone surrogates.
SPECIAL = "(),"
WHITESPACE = " \t\n\v\f\r"
ASCII = SPECIAL + WHITESPACE + "ab\0"
LATIN1 = "\x85\xa0\xe9\xff"
UCS2 = "\u0128\u012c\u2028\u2800\u2c29\ud800\udc29"
UCS4 = "\U00010028\U0001002c\U0001f600\U00100029"
KINDS = {"ascii": ASCII, "latin-1": ASCII + LATIN1, "ucs-2": ASCII + UCS2,
         "ucs-4": ASCII + LATIN1 + UCS2 + UCS4}

# Lengths on both sides of where the module changes its way: a result on
# the stack up to 4096 bytes, the GIL released from 64 KiB, for each of the
# one-, two- and four-byte kinds.
LENGTHS = [0, 1, 2, 3, 17, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097,
           16385, 32769, 65537, 70001]


def random_text(rng, alphabet, length):
    # The special characters often, so that expressions open and close.
    weights = [6 if c in SPECIAL else 2 if c in WHITESPACE else 3 for c in alphabet]
    return "".join(rng.choices(alphabet, weights, k=length))


def utf8(text):
    return text.encode("utf-8", "surrogatepass")


def terminator(result):
    """The unit after the last of a str or bytes, which CPython keeps 0 for
    C code that reads the text up to a 0, such as PyUnicode_AsUTF8 of an
    ASCII str."""
    if isinstance(result, bytes):
        return ctypes.string_at(id(result) + sys.getsizeof(result) - 1, 1)
    widest = max(map(ord, result), default=0)
    unit = 1 if widest < 0x100 else 2 if widest < 0x10000 else 4
    return ctypes.string_at(id(result) + sys.getsizeof(result) - unit, unit)


class ModuleTest(unittest.TestCase):
    def test_imported_from_the_folder_under_test(self):
        expected = os.environ.get("PARCLIP_TEST_MODULE_DIR")
        if not expected:
            self.skipTest("PARCLIP_TEST_MODULE_DIR is not set")
        self.assertEqual(Path(parclip.__file__).resolve().parent, Path(expected).resolve())

    def test_version_is_the_projects(self):
        self.assertEqual(parclip.__version__, project_version())

    def test_package_has_its_stub_and_marker(self):
        folder = Path(parclip.__file__).parent
        self.assertTrue((folder / "py.typed").is_file())
        stub = ast.parse((folder / "__init__.pyi").read_text())
        named = set()
        for node in stub.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                named.add(node.name)
            elif isinstance(node, ast.AnnAssign):
                named.add(node.target.id)
        self.assertEqual(named, set(parclip.__all__))

    def test_states_and_kernel(self):
        self.assertEqual((parclip.OUTSIDE, parclip.DROPPING, parclip.AFTER_COMMA, parclip.KEEPING),
                         (0, 1, 2, 3))
        self.assertTrue(parclip.kernel_name())

    def test_docstrings(self):
        for documented in (parclip, parclip.clip, parclip.Clipper, parclip.Clipper.feed,
                           parclip.Clipper.state):
            self.assertGreater(len(documented.__doc__ or ""), 40, documented)


class CaseTableTest(unittest.TestCase):
    """The table of tests/filter_cases.h, as bytes and as each kind of str."""

    cases = filter_cases()

    def test_table_was_read(self):
        self.assertGreater(len(self.cases), 20)
        self.assertIn((b"a\0b(c)d", b"a\0bd"), self.cases)
        self.assertIn((b",\t\v\f\r(x)", b",\t\v\f\r(x)"), self.cases)

    def test_reference_gives_the_table(self):
        for given, wanted in self.cases:
            self.assertEqual(reference_clip(given)[0], wanted, given)

    def test_clip_gives_the_table(self):
        for given, wanted in self.cases:
            with self.subTest(given=given):
                self.assertEqual(parclip.clip(given), wanted)
                # Latin-1 maps each byte to the character of its value; a
                # wide character in front, which the filter only passes,
                # puts the text into the two- and four-byte kinds.
                text, out = given.decode("latin-1"), wanted.decode("latin-1")
                for prefix in ("", "\u2800", "\U0001f600"):
                    self.assertEqual(parclip.clip(prefix + text), prefix + out)


class AgainstReferenceTest(unittest.TestCase):
    """Random texts of every kind and of lengths around each change of way,
    against the rule; each str result canonical, as the same text made any
    other way is."""

    def check_text(self, text):
        wanted, _ = reference_clip(text)
        got = parclip.clip(text)
        self.assertIs(type(got), str)
        self.assertEqual(got, wanted)
        # Equal texts of different kinds compare unequal, but an ASCII text
        # in a Latin-1 object compares equal: its flag and size show it.
        self.assertEqual(got.isascii(), wanted.isascii())
        self.assertEqual(sys.getsizeof(got), sys.getsizeof(wanted))
        self.assertEqual(terminator(got), bytes(len(terminator(got))))

    def test_every_kind_of_str(self):
        rng = random.Random(1)
        for kind, alphabet in KINDS.items():
            for length in LENGTHS:
                with self.subTest(kind=kind, length=length):
                    self.check_text(random_text(rng, alphabet, length))

    def test_result_of_a_narrower_kind(self):
        # The wide characters all dropped, or all kept beyond ASCII but
        # narrower than the input's.
        for text in ("(\u2800)ab", "(\U0001f600)\xe9a", "x(\xe9)y", "\xe9(\U0001f600)",
                     "(\u2800)" * 3000 + "ab", "(\xe9)" * 30000 + "ab", "\xe9(\u2800)" * 30000):
            with self.subTest(text=text[:12]):
                self.check_text(text)

    def test_kind_at_each_boundary(self):
        # The widest character kept alone, just inside and just beyond each
        # kind, from an input of a wider kind.
        for kept in ("\x7f", "\x80", "\xff", "\u0100", "\uffff", "\U00010000", "\U0010ffff"):
            for dropped in ("\xe9", "\u2800", "\U0001f600"):
                if ord(dropped) > ord(kept):
                    with self.subTest(kept=kept, dropped=dropped):
                        self.check_text(f"({dropped}){kept}")
                        self.check_text(f"({dropped})" * 2000 + kept)

    def test_narrowed_after_a_wider_result(self):
        # A result that keeps only ASCII of a Latin-1 text right after one
        # that kept much beyond it: nothing of the first may make the second
        # look wider.
        for _ in range(3):
            self.check_text("\xe9" * 4000)
            self.check_text("(\xe9)ab")
            self.check_text("\xe9" * 70000)
            self.check_text("(\xe9)" * 30000 + "ab")

    def test_bytes(self):
        rng = random.Random(2)
        for length in LENGTHS:
            data = utf8(random_text(rng, KINDS["ucs-4"], length))
            with self.subTest(length=length):
                got = parclip.clip(data)
                self.assertEqual(got, reference_clip(data)[0])
                self.assertEqual(terminator(got), b"\0")

    def test_str_is_its_utf8_filtered(self):
        rng = random.Random(3)
        for length in LENGTHS:
            text = random_text(rng, KINDS["ucs-4"], length)
            with self.subTest(length=length):
                self.assertEqual(parclip.clip(text),
                                 parclip.clip(utf8(text)).decode("utf-8", "surrogatepass"))

    def test_subclasses_give_the_base_type(self):
        class Text(str):
            pass

        class Bytes(bytes):
            pass

        for given, base in ((Text("abc"), str), (Text("a(b)"), str), (Text("\u2800"), str),
                            (Text("\xe9" * 5000), str), (Bytes(b"abc"), bytes),
                            (Bytes(b"x" * 70000), bytes)):
            got = parclip.clip(given)
            self.assertIs(type(got), base)
            self.assertEqual(got, reference_clip(base(given))[0])


class MemoryTest(unittest.TestCase):
    """Every way through the module gives back what it takes: no result,
    buffer or export is left behind."""

    def test_nothing_is_left_allocated(self):
        rng = random.Random(9)

        class Text(str):
            pass

        inputs = [random_text(rng, KINDS[kind], length) for kind in KINDS
                  for length in (100, 3000, 1 << 20)]
        inputs += ["a" * (1 << 20), "\xe9" * (1 << 20), "(\xe9)" * (1 << 18) + "ab",
                   "\u2800" * (1 << 19), "(\u2800)" * (1 << 18) + "ab", Text("x" * (1 << 20))]
        inputs += [utf8(text) for text in inputs] + [bytearray(b"a(b)" * (1 << 18)), b"z" * (1 << 20)]
        for given in inputs:
            with self.subTest(type=type(given).__name__, length=len(given)):
                parclip.clip(given)  # anything made once and kept
                tracemalloc.start()
                try:
                    before, _ = tracemalloc.get_traced_memory()
                    for _ in range(8):
                        parclip.clip(given)
                        parclip.Clipper().feed(given)
                    after, _ = tracemalloc.get_traced_memory()
                finally:
                    tracemalloc.stop()
                self.assertLess(after - before, 64 * 1024)

    def test_a_buffer_is_released(self):
        data = bytearray(b"a(b)c" * 20000)
        parclip.clip(data)
        parclip.Clipper().feed(data)
        data.extend(b"d")  # a BufferError while an export is held
        view = memoryview(data)
        parclip.clip(view)
        with self.assertRaises(TypeError):
            parclip.clip(view[::2])
        view.release()
        data.clear()


class SplitTest(unittest.TestCase):
    """A Clipper fed any split of a text gives what clip() gives, and ends in
    the state the rule ends in."""

    def check_splits(self, text, cuts):
        wanted, end = reference_clip(text)
        clipper = parclip.Clipper()
        pieces = []
        start = 0
        for cut in cuts + [len(text)]:
            pieces.append(clipper.feed(text[start:cut]))
            start = cut
        self.assertEqual(pieces[0][:0].join(pieces), wanted, cuts)
        self.assertEqual(clipper.state, end)

    def test_every_split_in_two(self):
        rng = random.Random(4)
        for _ in range(60):
            text = random_text(rng, KINDS["ucs-4"], rng.randrange(30))
            for given in (text, utf8(text)):
                for cut in range(len(given) + 1):
                    self.check_splits(given, [cut])

    def test_one_character_at_a_time(self):
        rng = random.Random(5)
        for _ in range(20):
            text = random_text(rng, KINDS["ucs-2"], 200)
            self.check_splits(text, list(range(1, len(text))))
            data = utf8(text)
            self.check_splits(data, list(range(1, len(data))))

    def test_long_texts_in_random_pieces(self):
        # Pieces from one character to 100,000, so that every way of the
        # module meets a state carried in from the piece before.
        rng = random.Random(6)
        for kind, alphabet in KINDS.items():
            text = random_text(rng, alphabet, 300_000)
            for given in (text, utf8(text)):
                cuts, at = [], 0
                while at < len(given):
                    at += rng.choice([1, 2, 7, 100, 4095, 4097, 20_000, 70_000, 100_000])
                    cuts.append(min(at, len(given)))
                with self.subTest(kind=kind, type=type(given).__name__):
                    self.check_splits(given, cuts)

    def test_state_is_readable_between_chunks(self):
        clipper = parclip.Clipper()
        self.assertEqual(clipper.state, parclip.OUTSIDE)
        for chunk, kept, state in (("a(", "a", parclip.DROPPING), ("b)", "", parclip.OUTSIDE),
                                   (", ", ", ", parclip.AFTER_COMMA), ("(c", "(c", parclip.KEEPING),
                                   (")d", ")d", parclip.OUTSIDE)):
            self.assertEqual(clipper.feed(chunk), kept)
            self.assertEqual(clipper.state, state)


class BufferTypesTest(unittest.TestCase):
    """The raw bytes of anything C-contiguous, as bytes."""

    def buffers(self, data):
        yield "bytes", data
        yield "bytearray", bytearray(data)
        yield "memoryview of bytes", memoryview(data)
        yield "memoryview of a bytearray", memoryview(bytearray(data))
        yield "memoryview of a part", memoryview(b"((" + data + b"))")[2:-2]
        yield "memoryview of 4-byte items", memoryview(data[: len(data) // 4 * 4]).cast("I")
        yield "array of bytes", array.array("B", data)
        yield "array of 2-byte items", array.array("H", data[: len(data) // 2 * 2])
        anonymous = mmap.mmap(-1, len(data) or 1)
        anonymous.write(data)
        yield "mmap", anonymous

    def check_buffers(self, buffers_of):
        rng = random.Random(7)
        for length in (16, 4096, 70_000):
            data = utf8(random_text(rng, KINDS["ucs-4"], length))
            for name, buffer in buffers_of(data):
                with self.subTest(type=name, length=length):
                    got = parclip.clip(buffer)
                    self.assertIs(type(got), bytes)
                    self.assertEqual(got, reference_clip(memoryview(buffer).tobytes())[0])
                    clipper = parclip.Clipper()
                    self.assertEqual(clipper.feed(buffer), got)

    def test_every_buffer_type(self):
        self.check_buffers(self.buffers)

    @unittest.skipIf(numpy is None, "NumPy is not installed (python3-numpy)")
    def test_numpy_arrays(self):
        def arrays(data):
            yield "numpy uint8", numpy.frombuffer(data, dtype=numpy.uint8)
            rows = numpy.frombuffer(data[: len(data) // 8 * 8], dtype=numpy.int32)
            yield "numpy 2-D int32", rows.reshape(-1, 2)
        self.check_buffers(arrays)

    def test_not_contiguous_is_refused(self):
        views = [memoryview(b"a(b)c(d)")[::2], memoryview(bytearray(b"ab(c)d(e)f" * 10))[1::3]]
        if numpy is not None:
            grid = numpy.frombuffer(b"ab(c)de(f)gh(i)jk", dtype=numpy.uint8)[:16].reshape(4, 4)
            views += [grid.T, grid[:, 1:], numpy.arange(10, dtype=numpy.uint8)[::2]]
        for view in views:
            with self.subTest(view=view):
                with self.assertRaisesRegex(TypeError, r"clip\(\) needs a C-contiguous buffer"):
                    parclip.clip(view)


class ErrorsTest(unittest.TestCase):
    def test_other_types(self):
        for value in (None, 1, 1.5, [b"a"], ("a",), object(), {"a": 1}):
            with self.subTest(value=value):
                pattern = (r"clip\(\) argument must be str or a bytes-like object .*, not '"
                           + type(value).__name__ + "'")
                with self.assertRaisesRegex(TypeError, pattern):
                    parclip.clip(value)
                with self.assertRaisesRegex(TypeError, r"feed\(\) argument must be str"):
                    parclip.Clipper().feed(value)

    def test_arguments(self):
        with self.assertRaises(TypeError):
            parclip.clip()
        with self.assertRaises(TypeError):
            parclip.clip("a", "b")
        with self.assertRaisesRegex(TypeError, r"Clipper\(\) takes no arguments"):
            parclip.Clipper(1)
        with self.assertRaisesRegex(TypeError, r"Clipper\(\) takes no arguments"):
            parclip.Clipper(state=1)
        with self.assertRaises(AttributeError):
            parclip.Clipper().state = 1

    def test_mixing_str_and_bytes(self):
        for first, other, said in (("a(", b"b)", "feed\\(\\) got bytes, but this Clipper was fed str"),
                                   (b"a(", "b)", "feed\\(\\) got str, but this Clipper was fed bytes"),
                                   ("", bytearray(b"x"), "fed str"), (b"", "x", "fed bytes")):
            clipper = parclip.Clipper()
            kept = clipper.feed(first)
            with self.assertRaisesRegex(TypeError, said):
                clipper.feed(other)
            # The stream is where it was, and goes on in its own kind.
            self.assertEqual(clipper.state, reference_clip(first)[1])
            rest = b"x)y" if isinstance(first, bytes) else "x)y"
            self.assertEqual(kept + clipper.feed(rest), reference_clip(first + rest)[0])

    def test_a_refused_chunk_leaves_the_stream_as_it_was(self):
        clipper = parclip.Clipper()
        with self.assertRaises(TypeError):
            clipper.feed(memoryview(b"a(b)c")[::2])
        # No kind was taken from the chunk refused.
        self.assertEqual(clipper.feed("a(b"), "a")
        with self.assertRaisesRegex(TypeError, "fed str"):
            clipper.feed(b"c)")
        self.assertEqual(clipper.state, parclip.DROPPING)
        self.assertEqual(clipper.feed("c)d"), "d")


class ThreadsTest(unittest.TestCase):
    def test_threads_filter_alike(self):
        rng = random.Random(8)
        inputs = [random_text(rng, KINDS[kind], 1 << 20)
                  for kind in ("ascii", "latin-1", "ucs-2", "ucs-4")]
        inputs += [utf8(text) for text in inputs]
        wanted = [parclip.clip(given) for given in inputs]
        got = [None] * len(inputs)

        def work(i):
            for _ in range(3):
                got[i] = parclip.clip(inputs[i])
                if got[i] != wanted[i]:
                    return

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for i, given in enumerate(inputs):
            self.assertEqual(got[i], wanted[i], type(given))

    def test_gil_released_on_a_long_input(self):
        # With a switch interval of minutes, the thread below can run only
        # when the main thread gives the GIL up: counting while clip() runs
        # shows that clip() gave it up.
        count = [0]
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                count[0] += 1
                time.sleep(0.0002)

        inputs = [b"ab(cd), (ef) " * (5 << 20), "ab(cd), (ef) " * (5 << 20),
                  "\u2800(cd), (ef) " * (2 << 20)]
        interval = sys.getswitchinterval()
        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            while count[0] == 0:
                time.sleep(0.001)
            sys.setswitchinterval(300)
            for given in inputs:
                ticks = 0
                for _ in range(5):  # a busy machine may keep the thread from running once
                    before = count[0]
                    parclip.clip(given)
                    ticks = count[0] - before
                    if ticks:
                        break
                self.assertGreater(ticks, 0, f"no tick while clip() ran on {type(given)}")
        finally:
            sys.setswitchinterval(interval)
            stop.set()
            ticker.join()

    def test_one_stream_is_fed_by_one_thread_at_a_time(self):
        data = b"a(b), (c)d" * (4 << 20)
        wanted = parclip.clip(data)
        said = None
        for _ in range(10):
            clipper = parclip.Clipper()
            got = []
            feeder = threading.Thread(target=lambda: got.append(clipper.feed(data)))
            feeder.start()
            while feeder.is_alive() and said is None:
                try:
                    clipper.feed(b"")
                except RuntimeError as error:
                    said = str(error)
            feeder.join()
            self.assertEqual(got, [wanted])
            if said is not None:
                break
        self.assertIn("Clipper.feed() is running in another thread", said or "")


@unittest.skipIf(hypothesis is None, "Hypothesis is not installed (python3-hypothesis)")
class PropertyTest(unittest.TestCase):
    if hypothesis is not None:
        texts = strategies.text(alphabet=strategies.sampled_from(KINDS["ucs-4"]), max_size=300)
        settings = hypothesis.settings(deadline=None, database=None, max_examples=300)

        @settings
        @hypothesis.given(texts)
        def test_str_as_the_rule(self, text):
            self.assertEqual(parclip.clip(text), reference_clip(text)[0])
            self.assertEqual(parclip.clip(utf8(text)), reference_clip(utf8(text))[0])

        @settings
        @hypothesis.given(texts, strategies.lists(strategies.integers(0, 300), max_size=8))
        def test_any_split(self, text, cuts):
            for given in (text, utf8(text)):
                clipper = parclip.Clipper()
                pieces, start = [], 0
                for cut in sorted(min(c, len(given)) for c in cuts) + [len(given)]:
                    pieces.append(clipper.feed(given[start:cut]))
                    start = cut
                wanted, end = reference_clip(given)
                self.assertEqual(given[:0].join(pieces), wanted)
                self.assertEqual(clipper.state, end)


if __name__ == "__main__":
    unittest.main()
