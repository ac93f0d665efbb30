#!/usr/bin/env python3
"""Runs the same morvix batch scenarios on our Linux hive and on Wine's
registry, and compares what the two print, byte for byte, together with the
export of the whole root after each scenario.

  conformance.py --native build/test/morvix \\
                 --windows build/windows-x86_64/bin/morvix.exe \\
                 [SCENARIO.batch ...] [--seeds 1,2,3 --operations 3000]

Scenario files are batch input: one command a line, '#' lines are comments.
Before a scenario runs, {text:N} becomes N letters, {hex:N:S} N bytes made
from seed S in hexadecimal, and {texthex:N} N letters in hexadecimal. With
--seeds, scenarios are also generated at random (generate.py).

Each side starts from an empty root: the Linux side on a fresh hive, the
Windows side in one fresh Wine prefix made for the run, its root cleared
before each scenario. The answers are compared command by command; the first
difference fails the run, naming the scenario line, unless the command meets
one of the known differences below."""

import argparse
import os
import random
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402

WINE_RUN = os.path.join(HERE, "..", "wine_run.sh")

# Differences that are the platforms' own, each written down in the README
# ("Where the Linux hive and Windows differ"). A rule recognises the command
# that meets one; from there on the two sides may rightly hold different
# keys, so the rest of that scenario is not compared.
ROOT = "Software\\Quillmar\\"


def composed_path(command):
    words = shlex.split(command)
    return ROOT + words[1].replace("/", "\\") if len(words) > 1 and words[0] != "version" else ""


def value_name(command):
    words = shlex.split(command)
    return words[2] if len(words) > 2 and words[0] not in ("tree", "export", "import") else ""


KNOWN_DIFFERENCES = [
    ("key paths over 260 bytes",
     lambda command: len(composed_path(command)) > 260),
    ("value names over 255 bytes",
     lambda command: 255 < len(value_name(command)) < 16384),
]

MARK = "@@command-"


def expand(text):
    def letters(n):
        return "".join(chr(ord("a") + i % 26) for i in range(n))

    def replace(match):
        kind, args = match.group(1), [int(a) for a in match.group(2).split(":")]
        if kind == "text":
            return letters(args[0])
        if kind == "texthex":
            return letters(args[0]).encode().hex()
        rng = random.Random(args[1])
        return bytes(rng.randrange(256) for _ in range(args[0])).hex()

    return re.sub(r"\{(text|texthex|hex):([0-9:]+)\}", replace, text)


def commands_of(text):
    """(scenario line number, command) for each command, and the export."""
    commands = [(number, line) for number, line in enumerate(text.splitlines(), 1)
                if line.strip() and not line.lstrip().startswith("#")]
    return commands + [(None, "export")]


def batch_input(commands):
    # Before each command an unknown one, whose complaint marks in the output
    # where that command's answer begins.
    return "".join(f"{MARK}{i}\n{command}\n" for i, (_, command) in enumerate(commands)).encode()


def answers(output, count):
    """The output split into each command's answer."""
    lines = output.decode("latin-1").split("\n")
    result, current, i = [], None, 0
    while i < len(lines):
        if lines[i].startswith(f"morvix: unknown command '{MARK}"):
            if current is not None:
                result.append("\n".join(current))
            current, i = [], i + 3  # the complaint, the usage and "! 2"
            continue
        if current is not None:
            current.append(lines[i])
        i += 1
    if current is not None:
        result.append("\n".join(current))
    if len(result) != count:
        raise RuntimeError(f"expected {count} answers, found {len(result)}")
    return result


class Sides:
    def __init__(self, native, windows, scratch):
        self.native = native
        self.windows = windows
        self.scratch = scratch
        self.prefix = os.path.join(scratch, "wine-prefix")
        self.bin_dir = os.path.dirname(os.path.abspath(windows))
        subprocess.run(["bash", WINE_RUN, "init", self.prefix], check=True)
        self.count = 0

    def close(self):
        subprocess.run(["bash", WINE_RUN, "remove", self.prefix], check=False)

    def run_native(self, data):
        self.count += 1
        env = dict(os.environ, MORVIX_HIVE=os.path.join(self.scratch, f"hive{self.count}"))
        return subprocess.run([self.native, "batch"], input=data, capture_output=True,
                              env=env, timeout=600, check=True).stdout

    def run_windows(self, data):
        wine = ["bash", WINE_RUN, "run", self.prefix, self.bin_dir, self.windows]
        subprocess.run(wine + ["remove", "--force", ""], capture_output=True, timeout=600)
        return subprocess.run(wine + ["batch"], input=data, capture_output=True, timeout=600,
                              check=True).stdout


def shorten(line, width=160):
    return line if len(line) <= width else line[:width] + f"... ({len(line)} characters)"


def compare(name, text, sides):
    """Prints the outcome of one scenario; True when it passes."""
    commands = commands_of(text)
    data = batch_input(commands)
    ours = answers(sides.run_native(data), len(commands))
    theirs = answers(sides.run_windows(data), len(commands))
    for (number, command), a, b in zip(commands, ours, theirs):
        if a == b:
            continue
        known = [label for label, applies in KNOWN_DIFFERENCES if applies(command)]
        where = f"line {number}" if number else "the export after it"
        if known:
            print(f"same     {name} up to {where}, then a known difference: {known[0]}")
            return True
        print(f"DIFFERS  {name}, {where}: {shorten(command)}")
        for side, answer in (("Linux hive", a), ("Wine registry", b)):
            print(f"  {side}:")
            for line in answer.split("\n")[:12]:
                print("    " + shorten(line))
        return False
    print(f"same     {name}: {len(commands)} commands")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--native", required=True, help="the Linux morvix program")
    parser.add_argument("--windows", required=True, help="morvix.exe")
    parser.add_argument("--seeds", default="", help="comma-separated seeds to generate")
    parser.add_argument("--operations", type=int, default=3000)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()

    work = [(os.path.basename(path), open(path).read()) for path in args.scenarios]
    for seed in filter(None, args.seeds.split(",")):
        work.append((f"seed {seed}", generate.scenario(int(seed), args.operations)))

    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        sides = Sides(args.native, args.windows, scratch)
        try:
            for name, text in work:
                if not compare(name, expand(text), sides):
                    failures += 1
        finally:
            sides.close()
    print(f"{len(work) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
