#!/usr/bin/env python3
"""Size and load time of siftreport's page for a large result.

Loads the demo cube into a scratch store and mines it keeping up to --rows rows (default 1000).
The demo cube holds fewer deviations than that (about 500), so the result is filled up to --rows
with further cells of the cube (every fifth month, market, item and channel combination, with
made-up numbers): siftreport draws any cell of the cube alike. Prints the page's size,
siftreport's wall and CPU time and peak memory, and, in headless Chromium, for --loads loads each
in a fresh tab, the time until the load event and the CPU time of all Chromium processes until
the first frame after it (steadier than wall time on a busy machine), side by side with a peer:
the same rows as a bare HTML table without style, data or script. Then the time to draw one
deviation's pictures.

    bench/report/page_bench.py [--build-dir build] [--rows 1000] [--loads 7] [--keep DIR]

The targets: the page for 1000 rows under 5 MB, loaded in under a second.
"""

import argparse
import csv
import os
import re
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
  <dimension name="Period" type="include" storage-type="dense" position="1"><member member-name="Period"/></dimension>
  <dimension name="Area" type="include" storage-type="sparse" position="2"><member member-name="Area"/></dimension>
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
        if top == "Area":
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


def tree_cpu(root):
    """CPU milliseconds used so far by the process and each of its descendants, by pid."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append((int(name), int(fields[11]) + int(fields[12])))
    used, stack = {}, [root]
    while stack:
        for pid, ticks in children.get(stack.pop(), []):
            used[pid] = ticks * 1000.0 / os.sysconf("SC_CLK_TCK")
            stack.append(pid)
    return used


def cpu_since(before, after):
    """CPU used between two tree_cpu readings by the processes alive at the second."""
    return sum(ms - before.get(pid, 0) for pid, ms in after.items())


def measure_loads(chromium, pages, loads, work):
    """Per page: load event times, browser CPU per load (every Chromium process, until the
    first frame after the load event) and, where it has a "Show" button, drawing times."""
    browser = browser_test.Browser(chromium, os.path.join(work, "profile"))
    results = {name: ([], [], []) for name in pages}
    try:
        for _ in range(loads):
            for name, path in pages.items():
                target = browser.call("Target.createTarget", {"url": "about:blank"},
                                      session=False)
                browser.session = browser.call(
                    "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                    session=False)["sessionId"]
                browser.call("Page.enable")
                time.sleep(0.2)
                before = tree_cpu(browser.process.pid)
                browser.call("Page.navigate", {"url": "file://" + path})
                browser.wait_event("Page.loadEventFired")
                browser.evaluate("new Promise(function (done) {"
                                 " requestAnimationFrame(function () { setTimeout(done, 0); }); })")
                results[name][1].append(cpu_since(before, tree_cpu(browser.process.pid)))
                results[name][0].append(browser.evaluate(
                    "performance.getEntriesByType('navigation')[0].loadEventEnd"))
                draw = browser.evaluate(
                    "(function () { var b = document.querySelector('button.show');"
                    " if (!b) return null; var t = performance.now(); b.click();"
                    " return performance.now() - t; })()")
                if draw is not None:
                    results[name][2].append(draw)
                browser.session = None
                browser.call("Target.closeTarget", {"targetId": target["targetId"]},
                             session=False)
    finally:
        browser.close()
    return results


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s" % (args[0], done.stdout.decode(errors="replace")))
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--loads", type=int, default=7)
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

        # The peer: the same rows as a bare table, without style, data or script.
        with open(page) as f:
            text = f.read()
        bare = os.path.join(work, "bare.html")
        with open(bare, "w") as f:
            f.write("<!DOCTYPE html><html><body><table>%s</table></body></html>"
                    % "".join(re.findall(r"<tr data-i=.*?</tr>", text, flags=re.S)))
        measured = measure_loads(chromium, {"page": page, "bare table": bare}, args.loads, work)
        for name in ("page", "bare table"):
            loads, cpu, draws = measured[name]
            print("%s: load event after median %.0f ms (%s); browser CPU median %.0f ms (%s)"
                  % (name, statistics.median(loads), ", ".join("%.0f" % v for v in loads),
                     statistics.median(cpu), ", ".join("%.0f" % v for v in cpu)))
        print("ratio page / bare table: load %.2f, CPU %.2f"
              % (statistics.median(measured["page"][0]) / statistics.median(measured["bare table"][0]),
                 statistics.median(measured["page"][1]) / statistics.median(measured["bare table"][1])))
        print("one deviation's pictures drawn in (ms): median %.1f"
              % statistics.median(measured["page"][2]))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(page, args.keep)
            shutil.copy(os.path.join(work, "result.csv"), args.keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
