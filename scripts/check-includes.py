#!/usr/bin/env python3
"""Checks the include structure of the tree.

Units are header/source pairs (foo.h + foo.cc + foo_test.cc count as one unit "foo"). The script
reads every #include "..." line under the given folders, resolves it against the including
file's folder and the include roots, and fails when
  - two or more units include each other through a cycle, or
  - a unit of a kernel stage includes a unit of a later stage (the stages below, in order).
Run from the top of the tree: scripts/check-includes.py [folder...] (default: kernel devIF).
"""
import os
import re
import sys

# The kernel's stages in link order: a unit may include its own stage and earlier ones only.
# The options sit at the top of the kernel's folder but below every stage; the entry above all.
KERNEL_STAGES = ["kernel/kernel_options", "kernel/storage", "kernel/input", "kernel/cube",
                 "kernel/model", "kernel/exceptions", "kernel"]
INCLUDE_ROOTS = ["kernel", "devIF"]
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    base = re.sub(r"\.(h|cc)$", "", path)
    return re.sub(r"_test$", "", base)


def resolve(including, name, files):
    for root in [os.path.dirname(including)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(root, name))
        if candidate in files:
            return candidate
    return None


def stage_of(path):
    for name in (unit_of(path), os.path.dirname(path)):
        if name in KERNEL_STAGES:
            return KERNEL_STAGES.index(name)
    return None


def main():
    folders = sys.argv[1:] or ["kernel", "devIF"]
    files = set()
    for folder in folders:
        for dirpath, _, names in os.walk(folder):
            files.update(os.path.join(dirpath, n) for n in names if n.endswith((".h", ".cc")))
    edges = {}
    problems = []
    for path in sorted(files):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = resolve(path, m.group(1), files)
                if not target:
                    continue
                a, b = unit_of(path), unit_of(target)
                if a != b and not path.endswith("_test.cc"):
                    edges.setdefault(a, set()).add(b)
                sa, sb = stage_of(path), stage_of(target)
                if sa is not None and sb is not None and sb > sa:
                    problems.append(f"{path} includes {target} of a later stage")
    problems += [f"include cycle: {' -> '.join(c)}" for c in cycles(edges)]
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(files)} files: no include cycle between units, no backward stage include")
    return 1 if problems else 0


def cycles(edges):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


if __name__ == "__main__":
    sys.exit(main())
