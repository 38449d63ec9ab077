#!/usr/bin/env python3
"""The arrows between the source folders go one way: a file may include headers of its own
folder and of the folders below it, never of one above.

    core < Libs < network < devices < services < logic < app

Tests, fuzz targets and benchmarks sit outside the layers and may include anything.

    scripts/layering.py              check; lists every upward include and fails on one
    scripts/layering.py --graph      prints the include graph between the top folders
    scripts/layering.py --graph 2    the same between folders two levels deep
                                     (network/rozo, devices/mstp, ...)
Both graphs end with their folder cycles and any include cycle of modules that lie in different
folders.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_cycles  # noqa: E402  (the module graph and its cycles)

LAYERS = ["core", "Libs", "network", "devices", "services", "logic", "app"]
RANK = {name: i for i, name in enumerate(LAYERS)}
SOURCE_ENDINGS = (".c", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def sources(top):
    for layer in LAYERS:
        base = os.path.join(top, layer)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, top).replace(os.sep, "/")


def includes(top, rel):
    """The project headers a file names, as paths from the top of the tree."""
    found = []
    with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target.split("/", 1)[0] in RANK:
                found.append((number, target))
            else:
                # A header beside the file, named without its folder.
                beside = os.path.join(os.path.dirname(rel), target)
                if os.path.isfile(os.path.join(top, beside)):
                    found.append((number, os.path.normpath(beside).replace(os.sep, "/")))
    return found


def folder(path, depth):
    parts = path.split("/")[:-1]
    return "/".join(parts[:depth]) if parts else path


def check(top):
    upward = []
    for rel in sources(top):
        mine = RANK[rel.split("/", 1)[0]]
        for number, target in includes(top, rel):
            theirs = RANK[target.split("/", 1)[0]]
            if theirs > mine:
                upward.append(f"{rel}:{number}: includes {target} ({LAYERS[theirs]} is above {LAYERS[mine]})")
    for line in upward:
        print(line)
    if upward:
        print(f"layering: {len(upward)} include(s) from a lower folder into a higher one "
              f"({' < '.join(LAYERS)})")
        return 1
    print("layering: every include points down (" + " < ".join(LAYERS) + ")")
    return 0


def graph(top, depth):
    counts = {}
    for rel in sources(top):
        a = folder(rel, depth)
        for _, target in includes(top, rel):
            b = folder(target, depth)
            if a != b:
                counts[(a, b)] = counts.get((a, b), 0) + 1
    order = lambda f: (RANK[f.split("/", 1)[0]], f)
    edges = {}
    for (a, b), n in sorted(counts.items(), key=lambda e: (order(e[0][0]), order(e[0][1]))):
        mark = "   UP" if RANK[b.split("/", 1)[0]] > RANK[a.split("/", 1)[0]] else ""
        print(f"{a:<22} -> {b:<22} {n:5}{mark}")
        edges.setdefault(a, set()).add(b)
    for g in include_cycles.components(edges):
        print("folder cycle: " + " <-> ".join(g))
    # A folder cycle may be made of one-way arrows between modules; what must not be is a
    # cycle of modules that lie in different folders.
    modules = include_cycles.graph(LAYERS)
    crossing = [g for g in include_cycles.components(modules)
                if len({folder(m, depth) for m in g}) > 1]
    for g in crossing:
        print("module cycle across folders: " + " -> ".join(include_cycles.one_cycle(modules, g)))
    if not crossing:
        print("no module cycle across folders")
    return 0


def main(argv):
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(argv) > 1 and argv[1] == "--graph":
        depth = int(argv[2]) if len(argv) > 2 else 1
        return graph(top, depth)
    if len(argv) > 1:
        print(__doc__.strip())
        return 2
    return check(top)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
