#!/usr/bin/env python3
"""Compares siftcore's result file with the rows of a siftsql script.

    compare_results.py KERNEL_RESULT SQL_ROWS DIMS

KERNEL_RESULT: the kernel's result file (a header line, then members, level, measure, expected,
tab-separated). SQL_ROWS: the same columns without a header. Members are compared as trimmed
text. Prints the row counts, the rows in both, those with the same level, and the largest
relative difference of measure and expected value over the rows in both.
"""
import sys


def rows(path, dims, header):
    out = {}
    with open(path, encoding="latin-1") as f:
        if header:
            f.readline()
        for line in f:
            fields = line.rstrip("\r\n").split("\t")
            key = tuple(x.strip() for x in fields[:dims])
            out[key] = (int(float(fields[dims])), float(fields[dims + 1]), float(fields[dims + 2]))
    return out


def main():
    kernel_path, sql_path, dims = sys.argv[1], sys.argv[2], int(sys.argv[3])
    k = rows(kernel_path, dims, True)
    s = rows(sql_path, dims, False)
    both = [key for key in k if key in s]
    same = [key for key in both if k[key][0] == s[key][0]]

    def rel(a, b):
        return abs(a - b) / max(abs(a), abs(b), 1e-9)

    dm = max((rel(k[x][1], s[x][1]) for x in both), default=0)
    de = max((rel(k[x][2], s[x][2]) for x in both), default=0)
    print(f"kernel rows {len(k)}  sql rows {len(s)}  in both {len(both)}  same level {len(same)}  "
          f"max rel diff measure {dm:.2e} expected {de:.2e}")
    only_k = [x for x in k if x not in s]
    only_s = [x for x in s if x not in k]
    for name, only, src in (("only kernel", only_k, k), ("only sql", only_s, s)):
        for x in only[:5]:
            print(f"  {name}: {x} {src[x]}")


if __name__ == "__main__":
    main()
