#!/usr/bin/env python3
"""Size and load time of siftreport's page for a large result.

Loads the demo cube into a scratch store and mines it keeping up to --rows rows (default 1000).
The demo cube holds fewer deviations than that (about 500), so the result is filled up to --rows
with further cells of the cube (every fifth month, market, item and channel combination, with
made-up numbers): siftreport draws any cell of the cube alike. Prints the page's size,
siftreport's wall and CPU time and peak memory, and, in headless Chromium, for --loads loads each
in a fresh tab, the time until the load event and the main thread's busy time until then (task,
script, layout and style durations of the browser's own metrics; steadier than wall time on a
busy machine), and the time to draw one deviation's pictures.

    bench/report/page_bench.py [--build-dir build] [--rows 1000] [--loads 5] [--keep DIR]

The targets: the page for 1000 rows under 5 MB, loaded in under a second.
"""

import argparse
import csv
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "report"))
import browser_test  # noqa: E402  (the DevTools pipe of the browser check)

JOB = """<?xml version="1.0" encoding="UTF-8"?>
<deviation-detection-interface subject-application="Outlet" subject-database="Sales"
    target-limit="%d" version="7.1" description="Outlet sales, a long result">
 <dimension-table number-dimensions="5">
  <dimension name="Measures" type="measure" storage-type="dense" position="0"><member member-name="Sales"/></dimension>
  <dimension name="Year" type="include" storage-type="dense" position="1"><member member-name="Year"/></dimension>
  <dimension name="Market" type="include" storage-type="sparse" position="2"><member member-name="Market"/></dimension>
  <dimension name="Product" type="include" storage-type="sparse" position="3"><member member-name="Product"/></dimension>
  <dimension name="Channel" type="include" storage-type="sparse" position="4"><member member-name="Channel"/></dimension>
 </dimension-table>
</deviation-detection-interface>
"""


def fill_result(path, rows):
    """Appends made-up rows of level-0 cells until the result has `rows` rows; their count."""
    with open(path) as f:
        lines = f.read().splitlines()
    have = len(lines) - 2
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    outline = os.path.join(SOURCE, "server/demo/sales_outline.csv")
    markets, items = [], []
    parents = {}
    with open(outline) as f:
        for record in list(csv.DictReader(line for line in f if not line.startswith("#"))):
            parents[record["member"]] = record["parent"]
    children = set(parents.values())
    for member, parent in parents.items():
        if member in children or not parent:
            continue
        top = parent
        while parents.get(top):
            top = parents[top]
        if top == "Market":
            markets.append(member)
        elif top == "Product":
            items.append(member)
    channels = ["Retail", "Online", "Wholesale", "Catalog"]
    k = 0
    while have < rows:
        k += 5
        cell = (channels[k % 4], items[k % len(items)], markets[(k // 4) % len(markets)],
                months[(k // 7) % 12])
        lines.append(" ,".join('"%s"' % m for m in cell) + " ,%d ,%d ,%d ,1111"
                     % (1000 + k, 900 + k, 2 + k % 7))
        have += 1
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return have


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s" % (args[0], done.stdout.decode(errors="replace")))
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--keep", help="copy the page to this folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    chromium = browser_test.find_chromium()
    if chromium is None:
        sys.exit("Chromium is not installed (scripts/setup.sh installs it)")

    work = tempfile.mkdtemp(prefix="varsift-page-bench-")
    try:
        store = os.path.join(work, "store.db")
        password = os.path.join(work, "password")
        with open(password, "w") as f:
            f.write("page-bench-%d\n" % os.getpid())
        env = dict(os.environ, VARSIFT_SERVER_STORE=store)
        run([os.path.join(SOURCE, "scripts/load-demo.sh"), "--store", store, "--build-dir", build,
             "--password-file", password], cwd=SOURCE, env=env)
        with open(os.path.join(work, "job.xml"), "w") as f:
            f.write(JOB % args.rows)
        line = "\t".join(["-location", "localhost", "-userid", "outlet", "-password",
                          open(password).read().strip(), "-parmfile", "job.xml", "-resultfile",
                          "result.csv", "-cleanupfile", "cleanup", "-errfile", "errors.xml",
                          "-logfile", "run.log", "-progfile", "progress"]) + "\n"
        subprocess.run([os.path.join(build, "devIF/cubesift"), "-stdin"], input=line.encode(),
                       cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
        rows = fill_result(os.path.join(work, "result.csv"), args.rows)

        page = os.path.join(work, "result.html")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.time()
        run([os.path.join(build, "report/siftreport"), "--app", "Outlet", "--db", "Sales",
             "--user", "outlet", "--password-file", password, "--top", str(args.rows),
             os.path.join(work, "result.csv")], env=env)
        wall = time.time() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        size = os.path.getsize(page)
        print("result rows: %d, listed: %d" % (rows, min(rows, args.rows)))
        print("siftreport: %.2f s wall, %.2f s CPU, peak %.1f MiB (largest child so far)"
              % (wall, cpu, after.ru_maxrss / 1024.0))
        print("page: %d bytes (%.2f MB)" % (size, size / 1e6))

        browser = browser_test.Browser(chromium, os.path.join(work, "profile"))
        try:
            loads, busy, draws = [], [], []
            for _ in range(args.loads):
                target = browser.call("Target.createTarget", {"url": "about:blank"},
                                      session=False)
                browser.session = browser.call(
                    "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                    session=False)["sessionId"]
                browser.call("Page.enable")
                browser.call("Performance.enable")
                browser.call("Page.navigate", {"url": "file://" + page})
                browser.wait_event("Page.loadEventFired")
                loads.append(browser.evaluate(
                    "performance.getEntriesByType('navigation')[0].loadEventEnd"))
                metrics = {m["name"]: m["value"]
                           for m in browser.call("Performance.getMetrics")["metrics"]}
                busy.append(1000 * metrics.get("TaskDuration", 0))
                draws.append(browser.evaluate(
                    "(function () { var t = performance.now();"
                    " document.querySelector('button.show').click();"
                    " return performance.now() - t; })()"))
                browser.session = None
                browser.call("Target.closeTarget", {"targetId": target["targetId"]},
                             session=False)
        finally:
            browser.close()
        print("load event after (ms): median %.0f, all %s"
              % (statistics.median(loads), ", ".join("%.0f" % v for v in loads)))
        print("main thread busy until then (ms): median %.0f, all %s"
              % (statistics.median(busy), ", ".join("%.0f" % v for v in busy)))
        print("one deviation's pictures drawn in (ms): median %.1f" % statistics.median(draws))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(page, args.keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
