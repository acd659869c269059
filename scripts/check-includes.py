#!/usr/bin/env python3
"""Checks the include structure of the whole tree.

Every folder belongs to a layer (LAYERS below, lowest first). The script reads every
#include "..." line of the tree's C++ files, resolves it against the including file's folder and
the include roots, and fails when
  - a file includes a file of a later layer (a backward include: the lower layer would need the
    higher one to build), or
  - two or more units include each other through a cycle. Units are header/source pairs:
    foo.h, foo.cc and foo_test.cc count as one unit "foo".
Tests follow the layer of their folder like any other file, except that a test (foo_test.cc) may
include the test helpers (test_support.h, *_testing.h, files under testing/) of any layer of its
own top folder: a test binary links its whole area.
Run from anywhere: scripts/check-includes.py [folder...] (default: every folder of LAYERS).
"""
import os
import re
import sys

# Layers, lowest first; a file may include files of its own layer and of earlier ones. A folder
# not named takes the layer of its nearest named parent; the longest matching prefix wins.
LAYERS = [
    # The runtime and the foundation library do not include each other; util's tests use
    # runtime/testing.
    ["runtime"],
    ["util"],
    # The kernel's stages in link order: the options below every stage, the entry above all.
    ["kernel/kernel_options"],
    ["kernel/storage"],
    ["kernel/input"],
    ["kernel/cube"],
    ["kernel/model"],
    ["kernel/exceptions"],
    ["kernel"],
    # The server's rooms (server/README.md): the API's declarations, the outline and its
    # consolidation, the store, the report-script language, the API over them, the admin tool with
    # import and job writing, then the demo generators and the test helpers.
    ["server/include"],
    ["server/outline"],
    ["server/store"],
    ["server/script"],
    ["server/api"],
    ["server/admin"],
    ["server/demo"],
    ["server/testing", "server"],
    # The driver's findings, the driver, the report, the bridge and the cleanup program.
    ["findings"],
    ["devIF"],
    ["report"],
    ["bridge"],
    ["cleanup"],
    ["sql"],
    # Tools over everything.
    ["bench"],
    ["fuzz"],
]
# Folders #include "..." names are looked up in, after the including file's own folder.
INCLUDE_ROOTS = ["util/include", "runtime/include", "runtime/testing", "kernel",
                 "server/include", "server/outline", "server/store", "server/script",
                 "server/api", "server/admin", "server/demo", "server/testing", "server",
                 "findings", "sql", "devIF", "report", "bridge", "cleanup", "bench/kernel", "fuzz"]
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    base = re.sub(r"\.(h|cc)$", "", path)
    return re.sub(r"_test$", "", base)


def layer_of(path):
    """Index in LAYERS of the longest name that is one of the file's folders, or its unit (a
    name that is no folder, like kernel/kernel_options)."""
    best, best_len = None, -1
    unit = unit_of(path)
    for i, names in enumerate(LAYERS):
        for name in names:
            is_unit = unit == name and not os.path.isdir(name)
            if (is_unit or path.startswith(name + "/")) and len(name) > best_len:
                best, best_len = i, len(name)
    return best


def is_test_helper(path):
    name = os.path.basename(path)
    return (name == "test_support.h" or name.endswith("_testing.h")
            or "/testing/" in "/" + path)


def top_folder(path):
    return path.split("/")[0]


def resolve(including, name, files):
    # The including file's own folder first, then the roots of its own top folder, then the rest.
    own = [r for r in INCLUDE_ROOTS if top_folder(r) == top_folder(including)]
    others = [r for r in INCLUDE_ROOTS if top_folder(r) != top_folder(including)]
    for root in [os.path.dirname(including)] + own + others:
        candidate = os.path.normpath(os.path.join(root, name))
        if candidate in files:
            return candidate
    return None


def layer_name(i):
    return "/".join(LAYERS[i])


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    folders = sys.argv[1:] or sorted({n.split("/")[0] for names in LAYERS for n in names})
    files = set()
    for folder in folders:
        for dirpath, dirnames, names in os.walk(folder):
            dirnames[:] = [d for d in dirnames if not d.startswith("build")]
            files.update(os.path.normpath(os.path.join(dirpath, n))
                         for n in names if n.endswith((".h", ".cc")))
    edges = {}
    problems = []
    for path in sorted(files):
        la = layer_of(path)
        if la is None:
            problems.append(f"{path} is in no layer: name its folder in LAYERS")
            continue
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
                lb = layer_of(target)
                helper_of_test = (path.endswith("_test.cc") and is_test_helper(target)
                                  and top_folder(target) == top_folder(path))
                if lb is not None and lb > la and not helper_of_test:
                    problems.append(f"{path} ({layer_name(la)}) includes {target} of the later "
                                    f"layer {layer_name(lb)}")
    problems += [f"include cycle: {' -> '.join(c)}" for c in cycles(edges)]
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(files)} files: every include goes to its own layer or an earlier one, "
              "no include cycle between units")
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
