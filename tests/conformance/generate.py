#!/usr/bin/env python3
"""Random batch scenarios for the conformance runner: all eight entry points
mixed over a small space of paths, names and values chosen to collide (case
variants, separators, lengths at the boundaries), so that operations read
back what others wrote.

  generate.py SEED [OPERATIONS]      prints one scenario
"""

import random
import sys

PATHS = ["A", "a", "A/B", "a\\b", "A//B/", "/a/B", "A/B/C", "a/b/c", "B", "b\\C", "", "/"]
TREES = ["A", "a/b", "B", "A/B/C", "b"]
NAMES = ["n", "N", "Name", "NAME", "x", '""', "'two words'"]
DWORDS = ["0", "1", "-1", "2147483647", "-2147483648", "4294967295", "0x80000000", "0x7F"]
TEXT_LENGTHS = [0, 1, 3, 4, 5, 510, 511, 512, 513]
ITEM_LENGTHS = [0, 1, 3, 4, 5, 511, 512, 513, 2000]


def scenario(seed, operations):
    rng = random.Random(seed)
    lines = [f"# generated: seed {seed}, {operations} operations"]
    for _ in range(operations):
        path, name = rng.choice(PATHS), rng.choice(NAMES)
        quoted_path = f'"{path}"'
        roll = rng.random()
        if roll < 0.14:
            lines.append(f"set-dword {quoted_path} {name} {rng.choice(DWORDS)}")
        elif roll < 0.28:
            lines.append(f"get-dword {quoted_path} {name}")
        elif roll < 0.38:
            text = "{text:%d}" % rng.choice(TEXT_LENGTHS)
            lines.append(f"set-string {quoted_path} {name} {text}")
        elif roll < 0.41:
            lines.append(f"set-string --delete {quoted_path} {name}")
        elif roll < 0.53:
            lines.append(f"get-string {quoted_path} {name}")
        elif roll < 0.63:
            data = "{hex:%d:%d}" % (rng.choice(ITEM_LENGTHS), rng.randrange(1000))
            lines.append(f"set-item {quoted_path} {name} {data}")
        elif roll < 0.66:
            lines.append(f"set-item --delete {quoted_path} {name}")
        elif roll < 0.78:
            lines.append(f"get-item {quoted_path} {name}")
        elif roll < 0.90:
            lines.append(f"remove {quoted_path} {name}")
        elif roll < 0.96:
            lines.append(f'remove "{rng.choice(TREES)}"')
        elif roll < 0.99:
            lines.append("tree")
        else:
            lines.append("version")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(scenario(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 3000), end="")
