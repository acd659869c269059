#!/usr/bin/env python3
"""Size and load time of siftreport's page for a large result.

Loads the demo cube into a scratch store, mines it keeping the best --rows rows (default 1000),
draws them with siftreport --top --rows, and prints the page's size, siftreport's wall and CPU
time and peak memory, and, in headless Chromium, the time until the page's load event (median of
--loads loads, each in a fresh tab) and the time to draw one deviation's pictures.

    bench/report/page_bench.py [--build-dir build] [--rows 1000] [--loads 5] [--keep DIR]

The targets: the page for 1000 rows under 5 MB, loaded in under a second.
"""

import argparse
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
        rows = sum(1 for _ in open(os.path.join(work, "result.csv"))) - 2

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
            loads, draws = [], []
            for _ in range(args.loads):
                target = browser.call("Target.createTarget", {"url": "about:blank"},
                                      session=False)
                browser.session = browser.call(
                    "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                    session=False)["sessionId"]
                browser.call("Page.enable")
                browser.call("Page.navigate", {"url": "file://" + page})
                browser.wait_event("Page.loadEventFired")
                loads.append(browser.evaluate(
                    "performance.getEntriesByType('navigation')[0].loadEventEnd"))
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
        print("one deviation's pictures drawn in (ms): median %.1f" % statistics.median(draws))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(page, args.keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
