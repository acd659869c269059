#!/usr/bin/env python3
"""The demo's deviation page in a real browser.

Loads the demo cube into a scratch store, mines it and draws the page with the demo's own
scripts, opens the page in headless Chromium (driven over the DevTools protocol through a pipe)
and checks that a person would see it: the screenshot is not blank, the planted deviations'
rows are in the rendered DOM, nothing is logged as an error and nothing is fetched from outside
the file, and clicking one deviation's "Show" button draws its neighbourhood pictures.

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when Chromium is missing.
Screenshots are kept in --out for a person to look at.
"""

import argparse
import base64
import fcntl
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77

# The planted deviations of the demo cube that the Sales job finds, as the page lists their
# cells (Channel, Product, Area, Period; "All" where the cell is aggregated), and their ranks as
# the project README states them.
PLANTED = {
    ("Retail", "Coffee", "Oregon", "Mar"): 2,
    ("Retail", "Camera-Compact", "Illinois", "Nov"): 1,
    ("Online", "Phone-Max", "Texas", "Jul"): 3,
    ("Retail", "All", "Nevada", "Sep"): 11,
}
CLICKED = ("Online", "Phone-Max", "Texas", "Jul")
TIME_DIMENSION = "Period"


class Failure(Exception):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """Headless Chromium with the DevTools protocol on file descriptors 3 and 4."""

    def __init__(self, program, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            # Through fresh descriptors above 4, so that neither end is overwritten or kept
            # close-on-exec when it already is 3 or 4.
            read_end = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        args = [program, "--headless", "--remote-debugging-pipe", "--no-sandbox",
                "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking",
                "--user-data-dir=" + profile, "about:blank"]
        self.log = open(os.path.join(profile + ".log"), "wb")
        self.process = subprocess.Popen(args, preexec_fn=wire, close_fds=False,
                                        stdout=self.log, stderr=self.log)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except Exception:  # the browser may already be gone
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise Failure("the browser did not answer in time")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise Failure("the browser closed its DevTools pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method, timeout=60):
        deadline = time.time() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failure("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")


def png_pixels(data):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is not a PNG file")
    pos, idat = 8, b""
    width = height = colour = depth = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or colour not in (2, 6):
        raise Failure("unexpected PNG layout (depth %s, colour type %s)" % (depth, colour))
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


def check_not_blank(path):
    with open(path, "rb") as f:
        width, height, rows = png_pixels(f.read())
    counts = {}
    for row in rows:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    background = max(counts.values())
    drawn = 1 - background / float(width * height)
    if len(counts) < 16 or drawn < 0.03:
        raise Failure("the screenshot %s looks blank: %d colours, %.1f %% of the pixels drawn"
                      % (path, len(counts), 100 * drawn))
    return len(counts), drawn


class RowCells(html.parser.HTMLParser):
    """The cell texts of every table row of the deviation table's body."""

    def __init__(self):
        super().__init__()
        self.rows, self.row, self.cell, self.in_body = [], None, None, False

    def handle_starttag(self, tag, attrs):
        if tag == "tbody":
            self.in_body = True
        elif tag == "tr" and self.in_body and dict(attrs).get("data-i") is not None:
            self.row = []
        elif tag == "td" and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.row.append(self.cell.strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.row = None
        elif tag == "tbody":
            self.in_body = False

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def member_of(cell_text):
    # "Beverages › Coffee" shows the ancestors before the member.
    return cell_text.split("\u203a")[-1].strip()


def find_row(rows, cells):
    for i, row in enumerate(rows):
        if tuple(member_of(t) for t in row[1:1 + len(cells)]) == cells:
            return i
    return -1


def run_demo(source, build, work):
    password = os.path.join(work, "password")
    with open(password, "w") as f:
        f.write("browser-check-%d\n" % os.getpid())
    env = dict(os.environ, VARSIFT_SERVER_STORE=os.path.join(work, "store.db"))
    out = os.path.join(work, "demo")
    for script in (["scripts/load-demo.sh", "--store", env["VARSIFT_SERVER_STORE"]],
                   ["scripts/mine-demo.sh", "--out", out]):
        done = subprocess.run(script + ["--build-dir", build, "--password-file", password],
                              cwd=source, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise Failure("%s failed:\n%s" % (script[0], done.stdout.decode(errors="replace")))
    return os.path.join(out, "deviations.html")


def click(browser, element):
    """A mouse click in the middle of the element the expression finds."""
    box = browser.evaluate(
        "(function () { var e = %s; if (!e) return null; e.scrollIntoView({block: 'center'});"
        " var r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"
        " })()" % element)
    if box is None:
        raise Failure("nothing to click: %s" % element)
    for kind in ("mousePressed", "mouseReleased"):
        browser.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                  "button": "left", "clickCount": 1})


def picture_parts(browser):
    """What the open picture holds, with the picture scrolled into view."""
    return browser.evaluate(
        "(function () { var d = document.querySelector('tr.detail');"
        " if (!d) return null; d.scrollIntoView({block: 'start'});"
        " window.scrollBy(0, -d.previousElementSibling.offsetHeight - 40);"
        " var s = d.querySelector('figure.series svg');"
        " return {series: d.querySelectorAll('figure.series svg').length,"
        " marks: s ? s.querySelectorAll('path, rect').length : 0,"
        " line: s ? s.querySelectorAll('path[fill=\"none\"]').length : 0,"
        " point: s ? s.querySelectorAll('circle[r=\"6\"]').length : 0,"
        " heat: d.querySelectorAll('figure.heat svg rect').length,"
        " outlined: d.querySelectorAll('figure.heat rect.focus').length}; })()")


def shoot(browser, path):
    """Saves a screenshot for people and checks a quarter-size one (quicker to decode here)."""
    with open(path, "wb") as f:
        f.write(base64.b64decode(browser.call("Page.captureScreenshot")["data"]))
    small = browser.call("Page.captureScreenshot", {"clip": {
        "x": 0, "y": browser.evaluate("window.scrollY"), "width": 1400, "height": 1000,
        "scale": 0.25}})
    small_path = path[:-4] + "-small.png"
    with open(small_path, "wb") as f:
        f.write(base64.b64decode(small["data"]))
    result = check_not_blank(small_path)
    os.remove(small_path)
    return result


def check_page(chromium, page, shots, work):
    browser = Browser(chromium, os.path.join(work, "profile"))
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = browser.call("Target.attachToTarget",
                                {"targetId": target["targetId"], "flatten": True}, session=False)
        browser.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.call(domain + ".enable")
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1400, "height": 1000, "deviceScaleFactor": 1, "mobile": False})
        browser.call("Page.navigate", {"url": "file://" + os.path.abspath(page)})
        browser.wait_event("Page.loadEventFired")
        load_ms = browser.evaluate(
            "performance.getEntriesByType('navigation')[0].loadEventEnd")

        colours, drawn = shoot(browser, os.path.join(shots, "page.png"))

        parser = RowCells()
        parser.feed(browser.evaluate("document.documentElement.outerHTML"))
        missing = [cells for cells in PLANTED if find_row(parser.rows, cells) < 0]
        if missing:
            raise Failure("planted deviations missing from the page: %s" % missing)
        ranks = {cells: int(parser.rows[find_row(parser.rows, cells)][0]) for cells in PLANTED}
        if ranks != PLANTED:
            raise Failure("the planted deviations stand at ranks %s, the README says %s"
                          % (ranks, PLANTED))

        # Findings first: one per planted deviation, rooted at its row, folding every other row.
        roots = browser.evaluate(
            "Array.from(document.querySelectorAll('#findings li.finding'))"
            ".map(function (li) { return +li.dataset.root; })")
        # The findings rank by worth (findings/rank.h), so their order may differ from the
        # result's; the four planted deviations are the four findings.
        if sorted(roots) != sorted(PLANTED.values()):
            raise Failure("the findings are rooted at ranks %s, not at the planted deviations' %s"
                          % (roots, sorted(PLANTED.values())))
        folded = browser.evaluate(
            "Array.from(document.querySelectorAll('#findings .folded'))"
            ".reduce(function (n, e) { return n + +e.dataset.folded; }, 0)")
        if folded + len(roots) != len(parser.rows):
            raise Failure("the findings fold %d rows beside their %d roots; the page lists %d"
                          % (folded, len(roots), len(parser.rows)))

        index = find_row(parser.rows, CLICKED)
        # Real clicks: the "Show" button of one planted deviation, then the choice of its series
        # along the time dimension.
        click(browser, "document.querySelectorAll('#deviations tbody tr[data-i]')[%d]"
                       ".querySelector('button.show')" % index)
        first = picture_parts(browser)
        if not first or first["series"] != 1 or first["marks"] < 2:
            raise Failure("the neighbourhood picture was not drawn: %s" % first)
        if first["heat"] < 4 or first["outlined"] != 1:
            raise Failure("the heat map was not drawn with its cell outlined: %s" % first)
        shoot(browser, os.path.join(shots, "picture.png"))
        click(browser, "Array.prototype.find.call(document.querySelectorAll('tr.detail "
                       "button.along'), function (b) { return b.textContent === '%s'; })"
                       % TIME_DIMENSION)
        line = picture_parts(browser)
        if not line or line["line"] != 1 or line["point"] != 1:
            raise Failure("the series over the periods was not drawn as a line with the "
                          "deviating point marked: %s" % line)
        shoot(browser, os.path.join(shots, "picture-periods.png"))

        problems = []
        for event in browser.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                problems.append("console error: %s" % params.get("args"))
            elif method == "Runtime.exceptionThrown":
                problems.append("uncaught exception: %s" % params.get("exceptionDetails"))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                problems.append("logged error: %s" % params["entry"].get("text"))
            elif method == "Network.requestWillBeSent":
                url = params["request"]["url"]
                if not url.startswith(("file:", "data:", "about:")):
                    problems.append("request to %s" % url)
        if problems:
            raise Failure("the page had problems:\n  " + "\n  ".join(problems))
        return {"load_ms": load_ms, "colours": colours, "drawn": drawn, "ranks": ranks,
                "picture": first, "periods": line}
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    parser.add_argument("--page", help="check this page instead of mining the demo")
    args = parser.parse_args()

    chromium = find_chromium()
    if chromium is None:
        print("SKIPPED: Chromium is not installed (scripts/setup.sh installs the Debian package "
              "chromium)")
        return SKIP
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="varsift-browser-")
    try:
        page = args.page or run_demo(args.source_dir, args.build_dir, work)
        result = check_page(chromium, page, args.out, work)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("Page loaded in %.0f ms; screenshot: %d colours, %.0f %% drawn" %
          (result["load_ms"], result["colours"], 100 * result["drawn"]))
    for cells, rank in sorted(result["ranks"].items(), key=lambda kv: kv[1]):
        print("  rank %d: %s" % (rank, " / ".join(cells)))
    print("Picture of %s: %s; over the periods: %s" % (" / ".join(CLICKED), result["picture"],
                                                       result["periods"]))
    print("Screenshots in %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
