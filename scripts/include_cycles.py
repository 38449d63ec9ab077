#!/usr/bin/env python3
"""Prints the cycles of the module include graph.

A module is a source file without its extension (Foo.h and Foo.cpp are one module); an arrow
joins a module to every module it names in an #include "..." line. Every group of modules that
reach each other (a strongly connected component of two or more) is printed with one cycle
through it. Exit status 1 when there is a cycle.

    python3 scripts/include_cycles.py [folder ...]    (default: the production folders)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["core", "Libs", "network", "devices", "services", "logic", "app"]
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module(path):
    return os.path.splitext(path)[0]


def graph(folders):
    files = []
    for folder in folders:
        for base, _, names in os.walk(os.path.join(ROOT, folder)):
            files += [os.path.relpath(os.path.join(base, n), ROOT) for n in names if n.endswith(SOURCE)]
    known = set(files)
    edges = {}
    for f in files:
        src = module(f)
        edges.setdefault(src, set())
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as text:
            for line in text:
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(f), name))):
                    if candidate in known:
                        dst = module(candidate)
                        if dst != src:
                            edges[src].add(dst)
                        break
    return edges


def components(edges):
    # Tarjan's algorithm, iterative so that deep graphs do not hit the recursion limit.
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    out.append(sorted(group))
    return out


def one_cycle(edges, group):
    # The shortest way back to the group's first module, found breadth first inside the group.
    members, start = set(group), group[0]
    prev, queue = {start: None}, [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(edges[node]):
            if nxt == start:
                path = [node]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if nxt in members and nxt not in prev:
                prev[nxt] = node
                queue.append(nxt)
    return group


def main():
    folders = sys.argv[1:] or [f for f in FOLDERS if os.path.isdir(os.path.join(ROOT, f))]
    edges = graph(folders)
    groups = components(edges)
    for group in groups:
        print("cycle of %d modules: %s" % (len(group), " ".join(group)))
        print("  e.g. " + " -> ".join(one_cycle(edges, group)))
    print("%d modules, %d include cycles" % (len(edges), len(groups)))
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main())
