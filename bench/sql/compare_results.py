#!/usr/bin/env python3
"""Compares siftcore's result file with the rows of a siftsql script.

    compare_results.py KERNEL_RESULT SQL_ROWS DIMS [BOUNDARY_ROWS]

KERNEL_RESULT: the kernel's result file (a header line, then members, level, measure, expected,
tab-separated). SQL_ROWS: the same columns without a header. Members are compared as trimmed
text; since a name may stand for members of several levels (gencube numbers each level from 1),
rows with the same members are told apart by their measure (equal to 1e-5, relative). Prints
the row counts, the rows in both, those with the same level, and the largest relative
difference of measure and expected value over the rows in both. With BOUNDARY_ROWS (members,
score, threshold of the cells whose level turns on float rounding), rows in one result only
whose members are among them are counted apart.
"""
import sys
from collections import defaultdict


def rows(path, dims, header):
    out = defaultdict(list)
    with open(path, encoding="latin-1") as f:
        if header:
            f.readline()
        for line in f:
            fields = line.rstrip("\r\n").split("\t")
            key = tuple(x.strip() for x in fields[:dims])
            out[key].append((int(float(fields[dims])), float(fields[dims + 1]),
                             float(fields[dims + 2])))
    return out


def rel(a, b):
    return abs(a - b) / max(abs(a), abs(b), 1e-9)


def main():
    kernel_path, sql_path, dims = sys.argv[1], sys.argv[2], int(sys.argv[3])
    k = rows(kernel_path, dims, True)
    s = rows(sql_path, dims, False)
    pairs, only_k, only_s = [], [], []
    for key in set(k) | set(s):
        left = list(s.get(key, []))
        for row in k.get(key, []):
            match = next((x for x in left if rel(x[1], row[1]) <= 1e-5), None)
            if match is None:
                only_k.append((key, row))
            else:
                left.remove(match)
                pairs.append((row, match))
        only_s.extend((key, x) for x in left)
    same = sum(1 for a, b in pairs if a[0] == b[0])
    dm = max((rel(a[1], b[1]) for a, b in pairs), default=0)
    de = max((rel(a[2], b[2]) for a, b in pairs), default=0)
    nk = sum(len(v) for v in k.values())
    ns = sum(len(v) for v in s.values())
    boundary = set()
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="latin-1") as f:
            for line in f:
                boundary.add(tuple(x.strip() for x in line.rstrip("\r\n").split("\t")[:dims]))
    at_k = [x for x in only_k if x[0] in boundary]
    at_s = [x for x in only_s if x[0] in boundary]
    only_k = [x for x in only_k if x[0] not in boundary]
    only_s = [x for x in only_s if x[0] not in boundary]
    print(f"kernel rows {nk}  sql rows {ns}  in both {len(pairs)}  same level {same}  "
          f"max rel diff measure {dm:.2e} expected {de:.2e}")
    print(f"in one only, at a float boundary: kernel {len(at_k)} sql {len(at_s)}; "
          f"elsewhere: kernel {len(only_k)} sql {len(only_s)}")
    for name, only in (("only kernel", only_k), ("only sql", only_s)):
        for key, row in sorted(only)[:5]:
            print(f"  {name}: {key} {row}")


if __name__ == "__main__":
    main()
