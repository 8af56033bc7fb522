#!/usr/bin/env python3
"""The include graph of src/ folder by folder, held against the layers: each folder includes
only itself and the folders below it. Prints the graph; exits 1 naming each include that points
up or sideways.

    tools/include_layers.py [SRC_DIR]
"""
import collections
import pathlib
import re
import sys

# What each folder may include besides itself: the layers under it.
BELOW = {
    "common": set(),
    "config": {"common"},
    "net": {"common"},
    "mail": {"common", "net"},
    "auth": {"common", "net", "mail"},
    "check": {"common", "config", "net", "mail", "auth"},
    "ui": {"common", "config", "net", "mail", "auth", "check"},
    "main.cpp": {"common", "config", "net", "mail", "auth", "check", "ui"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main():
    here = pathlib.Path(__file__).resolve().parent
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "src"
    edges = collections.Counter()
    wrong = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0] if len(rel.parts) > 1 else rel.name
        if folder not in BELOW:
            wrong.append(f"{rel}: folder {folder} has no place among the layers")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target == folder:
                continue
            edges[(folder, target)] += 1
            if target not in BELOW[folder]:
                wrong.append(f"{rel} includes {target}/: not a layer under {folder}")
    for (a, b), n in sorted(edges.items()):
        print(f"{a} -> {b} ({n})")
    for w in wrong:
        print(w, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
