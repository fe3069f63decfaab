#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times the Python module parclip against its baselines, each in the same
rounds, which alternate which goes first, and prints a markdown table with
the goal of each figure:

    /usr/bin/python3 bench/python_bench.py [--module-dir DIR] [--rounds N] [--mib N]

- 100,000 short ASCII strings (about 67 characters, a parenthesis in most):
  clip() on each against str.replace("(", ""), one C-level pass that makes
  a new string (goal: within 1.5 times), and against re.sub with a pattern
  that gives the same strings as the filter (goal: 15 times faster);
- 100,000 short strings with characters beyond ASCII (Latin-1, two- and
  four-byte kinds) against the same re.sub (goal: 5 times faster);
- 128 MiB of bytes against copying them, bytearray(data) (goal: at most 0.8
  times its time), and 128 MiB of an ASCII str against a slice copy,
  text[1:] (goal: at most its time);
- four 32 MiB inputs filtered by four threads at once against one thread
  filtering them one after another (goal: 2.5 times faster).

The module is imported from DIR (default: build/python of this tree when it
holds one, else as installed).  Each figure is the median of the rounds; the
peers' outputs are checked against clip()'s first.
"""
import argparse
import concurrent.futures
import os
import platform
import random
import re
import statistics
import sys
import time
from pathlib import Path

MIB = 1 << 20
WHITESPACE = " \t\n\v\f\r"

# The filter as one regular expression: a comma, any whitespace and then a
# kept expression, or a second comma, which ends the exception (the group,
# kept); or a dropped expression (no group, so replaced by nothing).  Both
# kinds of expression run to the first ")" or to the end.
RULE = r"(,[ \t\n\v\f\r]*(?:\([^)]*\)?|,)?)|\([^)]*\)?"

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when "
         "filter text value result stream state comma kernel buffer machine").split()
# Beyond ASCII: Latin-1, two-byte (Greek, Cyrillic, Japanese, typographic
# quotes and dashes) and four-byte (emoji, mathematical letters) words.
LATIN1_WORDS = "café naïve über façade ñandú ½".split()
TWO_BYTE_WORDS = "Ελλάδα мир 東京 データ — “quoted” ‘single’ €5".split()
FOUR_BYTE_WORDS = "emoji😀 math𝑥".split()


def sentence(rng, words, length):
    parts = []
    while sum(map(len, parts)) + len(parts) < length:
        roll = rng.random()
        word = rng.choice(words)
        if roll < 0.12:
            parts.append(f"({rng.choice(words)} {word})")
        elif roll < 0.2:
            parts.append(f"{word}, ({rng.choice(words)})")
        else:
            parts.append(word)
    return " ".join(parts)[:length]


def short_strings(rng, words, count):
    return [sentence(rng, words, rng.randint(55, 79)) for _ in range(count)]


def long_text(rng, size):
    # A varied MiB, repeated: the branch predictor cannot learn a period of
    # that length, and making 128 MiB word by word would take a minute.
    piece = "\n".join(sentence(rng, WORDS, rng.randint(40, 120)) for _ in range(14000))
    piece = piece.encode("ascii")[:MIB]
    return (piece * (size // len(piece) + 1))[:size]


def timed(work):
    began = time.perf_counter()
    work()
    return time.perf_counter() - began


def compare(rounds, contenders):
    """Median seconds of each contender, timed in rounds that rotate which
    one goes first."""
    times = {name: [] for name, _ in contenders}
    for r in range(rounds):
        turn = contenders[r % len(contenders):] + contenders[: r % len(contenders)]
        for name, work in turn:
            times[name].append(timed(work))
    return {name: statistics.median(t) for name, t in times.items()}


def import_parclip(module_dir):
    tree = Path(__file__).resolve().parent.parent
    if module_dir is None and (tree / "build" / "python" / "parclip").is_dir():
        module_dir = tree / "build" / "python"
    if module_dir is not None:
        sys.path.insert(0, str(module_dir))
    import parclip
    return parclip


def machine():
    model, flags = "unknown", []
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name") and model == "unknown":
                    model = line.split(":", 1)[1].strip()
                if line.startswith("flags") and not flags:
                    have = set(line.split(":", 1)[1].split())
                    flags = [f for f in ("avx2", "bmi2", "avx512bw", "avx512_vbmi", "avx512_vbmi2",
                                         "gfni", "vpclmulqdq") if f in have]
    except OSError:
        pass
    return model, flags


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-dir", type=Path, help="the folder that holds the package parclip")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--mib", type=int, default=128, help="the size of the long inputs")
    parser.add_argument("--strings", type=int, default=100_000)
    args = parser.parse_args()
    parclip = import_parclip(args.module_dir)
    clip = parclip.clip
    rule = re.compile(RULE)
    sub = rule.sub
    rng = random.Random(2024)

    model, flags = machine()
    print(f"CPU: {model} ({', '.join(flags) or 'no AVX2'}); Linux {platform.release()}; "
          f"{os.cpu_count()} CPUs; load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"Python {platform.python_version()} ({sys.executable}); parclip {parclip.__version__} "
          f"from {Path(parclip.__file__).parent}, the {parclip.kernel_name()} kernel; "
          f"{args.rounds} rounds, medians\n")
    rows = []

    def row(figure, ours, theirs, ratio, goal, met):
        rows.append(f"| {figure} | {ours} | {theirs} | {ratio} | {goal} | {'met' if met else 'MISSED'} |")

    ascii_strings = short_strings(rng, WORDS, args.strings)
    # Most strings with a character or two beyond ASCII, as real text has.
    wide_strings = (short_strings(rng, WORDS + LATIN1_WORDS, args.strings // 3)
                    + short_strings(rng, WORDS + TWO_BYTE_WORDS, args.strings // 2)
                    + short_strings(rng, WORDS + FOUR_BYTE_WORDS, args.strings - args.strings // 3
                                    - args.strings // 2))
    for strings in (ascii_strings, wide_strings):
        wanted = [clip(s) for s in strings]
        if [sub(r"\1", s) for s in strings] != wanted:
            sys.exit("python_bench.py: the regular expression does not give what clip() gives")
    mean = statistics.mean(map(len, ascii_strings))
    t = compare(args.rounds, [
        ("clip", lambda: [clip(s) for s in ascii_strings]),
        ("replace", lambda: [s.replace("(", "") for s in ascii_strings]),
        ("re", lambda: [sub(r"\1", s) for s in ascii_strings]),
    ])
    per = {k: v / len(ascii_strings) * 1e6 for k, v in t.items()}
    row(f"{len(ascii_strings):,} ASCII strings of {mean:.0f} characters: clip vs str.replace",
        f"{per['clip']:.3f} µs", f"{per['replace']:.3f} µs", f"{t['clip'] / t['replace']:.2f}x the time",
        "<= 1.5x", t["clip"] <= 1.5 * t["replace"])
    row("the same: clip vs re.sub", f"{per['clip']:.3f} µs", f"{per['re']:.3f} µs",
        f"{t['re'] / t['clip']:.1f}x faster", ">= 15x", t["re"] >= 15 * t["clip"])
    kinds = {}
    for s in wide_strings:
        widest = max(map(ord, s))
        kind = ("ASCII" if widest < 0x80 else "Latin-1" if widest < 0x100
                else "2-byte" if widest < 0x10000 else "4-byte")
        kinds[kind] = kinds.get(kind, 0) + 1
    t = compare(args.rounds, [
        ("clip", lambda: [clip(s) for s in wide_strings]),
        ("re", lambda: [sub(r"\1", s) for s in wide_strings]),
    ])
    per = {k: v / len(wide_strings) * 1e6 for k, v in t.items()}
    share = ", ".join(f"{100 * kinds.get(k, 0) / len(wide_strings):.0f}% {k}"
                      for k in ("ASCII", "Latin-1", "2-byte", "4-byte"))
    row(f"{len(wide_strings):,} strings beyond ASCII ({share}): clip vs re.sub",
        f"{per['clip']:.3f} µs", f"{per['re']:.3f} µs", f"{t['re'] / t['clip']:.1f}x faster",
        ">= 5x", t["re"] >= 5 * t["clip"])
    del ascii_strings, wide_strings

    size = args.mib * MIB
    data = long_text(rng, size)
    kept = len(clip(data))
    t = compare(args.rounds, [("clip", lambda: clip(data)), ("copy", lambda: bytearray(data))])
    row(f"{args.mib} MiB of bytes ({100 * kept / size:.0f}% kept): clip vs bytearray(data)",
        f"{size / t['clip'] / 1e9:.2f} GB/s", f"{size / t['copy'] / 1e9:.2f} GB/s",
        f"{t['clip'] / t['copy']:.2f}x the time", "<= 0.8x", t["clip"] <= 0.8 * t["copy"])
    text = data.decode("ascii")
    t = compare(args.rounds, [("clip", lambda: clip(text)), ("slice", lambda: text[1:])])
    row(f"{args.mib} MiB of an ASCII str: clip vs text[1:]", f"{size / t['clip'] / 1e9:.2f} GB/s",
        f"{size / t['slice'] / 1e9:.2f} GB/s", f"{t['clip'] / t['slice']:.2f}x the time", "<= 1x",
        t["clip"] <= t["slice"])
    del text

    quarter = size // 4
    inputs = [data[i * quarter:(i + 1) * quarter] for i in range(4)]
    del data
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        def one_thread():
            for given in inputs:
                clip(given)

        def four_threads():
            for done in [pool.submit(clip, given) for given in inputs]:
                done.result()

        t = compare(args.rounds, [("four", four_threads), ("one", one_thread)])
    row(f"four inputs of {quarter // MIB} MiB of bytes: four threads vs one",
        f"{size / t['four'] / 1e9:.2f} GB/s", f"{size / t['one'] / 1e9:.2f} GB/s",
        f"{t['one'] / t['four']:.2f}x faster", ">= 2.5x", t["one"] >= 2.5 * t["four"])

    print("| figure | parclip | baseline | ratio | goal | result |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
