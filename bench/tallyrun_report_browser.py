#!/usr/bin/env python3
"""Opens a tallyrun report in headless Chromium and prints how long the page
takes to load and how much memory the browser needs for it.

By default it makes the report itself: the default two-period report over
10,000 distinct statements per period (no -l), from the tallyrun binary of
the build tree against the fake cluster on loopback with generated
snapshots, as tallyrun_report_bench does. Then it opens the file in a fresh
headless Chromium, driven over the DevTools protocol on a pipe, and prints
the report's size and rows beside:
  - load: from navigation to the page's load event;
  - first screen: from navigation until a screenshot of the top is taken;
  - peak memory: the largest sum of RSS over the browser's process tree,
    sampled every 50 ms from start to the end of the screenshot.
Target: 30 s and 3 GB for the 10,000-statement two-period report.

Usage: bench/tallyrun_report_browser.py [--build DIR] [--tallyrun BINARY] [--statements N]
           [--periods 1|2] [--limit N] [--texts short|long] [--report FILE]
           [--runs N] [--timeout SECONDS] [--max-memory GB] [--keep FILE]
           [--screenshot FILE] [--width W] [--height H]
--report opens an existing report instead of making one.
Only the standard library is used. Run one at a time: a big report can take
gigabytes.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "testing", "fakecluster"))
import sample  # noqa: E402  (the fake cluster's own description of a report cluster)
TARGET_SECONDS = 30.0
TARGET_BYTES = 3e9


def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    sys.exit("chromium is not installed: run scripts/install-deps.sh (Debian package chromium)")


def cluster_config(statements, periods, texts):
    generate = {"statements": statements, "snapshots": 2,
                "periods": ["2024-03-01T09:00:00Z", "2024-03-02T09:00:00Z"][:periods]}
    if texts == "long":
        generate["texts"] = "long"
    return sample.report_cluster({"keyspace": "awr.stats.snapshots", "generate": generate})


def make_report(args, work):
    tallyrun = args.tallyrun or os.path.join(args.build, "tallyrun", "backup", "cmd", "tallyrun",
                                             "tallyrun")
    if not os.access(tallyrun, os.X_OK):
        sys.exit("no tallyrun binary at %s: build the target tallyrun first" % tallyrun)
    config = os.path.join(work, "cluster.json")
    with open(config, "w") as f:
        json.dump(cluster_config(args.statements, args.periods, args.texts), f)
    fake = subprocess.Popen(
        [sys.executable, os.path.join(REPO, "testing", "fakecluster", "fakecluster.py"),
         "--config", config], stdout=subprocess.PIPE, text=True)
    try:
        ready = json.loads(fake.stdout.readline())
        report = os.path.join(work, "report.html")
        cmd = [tallyrun, "-c", "halden://127.0.0.1:%d" % ready["rest"], "-u", "Administrator",
               "-p", "password", "-k", "awr.stats.snapshots",
               "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00", "-o", report]
        if args.periods == 2:
            cmd += ["-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00"]
        if args.limit:
            cmd += ["-l", str(args.limit)]
        env = dict(os.environ, TZ="UTC")
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            sys.exit("tallyrun exited with %d: %s" % (run.returncode, run.stderr))
        if run.stderr:
            sys.stdout.flush()
            sys.stderr.write("tallyrun: " + run.stderr)
        return report
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(timeout=30)


def tree_rss(root):
    """The sum of RSS, in bytes, of `root` and all its descendants."""
    children, rss = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            pid = int(entry)
            children.setdefault(int(fields[1]), []).append(pid)
            rss[pid] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, ValueError, IndexError):
            continue
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total


class Sampler(threading.Thread):
    """Keeps the peak of tree_rss(pid); kills the process group past `cap`
    bytes, so that one page cannot take a shared machine's memory."""

    def __init__(self, pid, cap):
        super().__init__(daemon=True)
        self.pid, self.cap, self.peak = pid, cap, 0
        self.stopped, self.over = threading.Event(), False

    def run(self):
        while not self.stopped.is_set():
            self.peak = max(self.peak, tree_rss(self.pid))
            if self.peak > self.cap:
                self.over = True
                os.killpg(self.pid, signal.SIGKILL)
                return
            self.stopped.wait(0.05)


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: JSON messages, each
    ended by a NUL byte, written to the browser's fd 3 and read from its fd 4."""

    def __init__(self, to_browser, from_browser):
        self.out, self.inp = to_browser, from_browser
        self.buf, self.next_id, self.events = b"", 0, []

    def _read(self, deadline):
        while b"\0" not in self.buf:
            if time.monotonic() > deadline:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.inp, 1 << 20)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def send(self, method, params=None, session=None, deadline=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        deadline = deadline or time.monotonic() + 60
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, deadline):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))


def open_in_chromium(chromium, report, args, work):
    profile = tempfile.mkdtemp(dir=work, prefix="profile-")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-pipe",
             "--window-size=%d,%d" % (args.width, args.height)]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # the sandbox cannot start as root
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    def fds():
        # Both ends first out of the way of 3 and 4, which they may hold.
        r, w = os.dup(to_r), os.dup(from_w)
        os.dup2(r, 3)
        os.dup2(w, 4)

    log = open(os.path.join(work, "chromium.log"), "w")
    browser = subprocess.Popen([chromium] + flags + ["about:blank"], preexec_fn=fds,
                               pass_fds=(3, 4), stdout=log, stderr=log,
                               start_new_session=True)
    os.close(to_r)
    os.close(from_w)
    sampler = Sampler(browser.pid, args.max_memory * 1e9)
    sampler.start()
    result, start = {}, time.monotonic()
    try:
        dt = DevTools(to_w, from_r)
        target = dt.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = dt.send("Target.attachToTarget", {"targetId": target, "flatten": True})[
            "sessionId"]
        dt.send("Page.enable", session=session)
        deadline = time.monotonic() + args.timeout
        start = time.monotonic()
        dt.send("Page.navigate", {"url": "file://" + os.path.abspath(report)}, session=session,
                deadline=deadline)
        dt.wait_event("Page.loadEventFired", deadline)
        result["load"] = time.monotonic() - start
        rows = dt.send("Runtime.evaluate",
                       {"expression": "document.getElementsByTagName('tr').length",
                        "returnByValue": True}, session=session, deadline=deadline)
        result["dom_rows"] = rows["result"]["value"]
        shot = dt.send("Page.captureScreenshot", {"format": "png"}, session=session,
                       deadline=deadline)
        result["first_screen"] = time.monotonic() - start
        if args.screenshot:
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
    except (TimeoutError, EOFError, RuntimeError) as e:
        result["error"] = str(e)
        if sampler.over:
            result["error"] = "stopped past --max-memory %.1f GB" % args.max_memory
        result["after"] = time.monotonic() - start
    finally:
        sampler.stopped.set()
        sampler.join()
        result["peak"] = sampler.peak
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        os.close(to_w)
        os.close(from_r)
        log.close()
    return result


def count_rows(path):
    with open(path, "rb") as f:
        return f.read().count(b"<tr>")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build", "default"))
    p.add_argument("--tallyrun", help="the tallyrun binary (default: the build tree's)")
    p.add_argument("--statements", type=int, default=10000)
    p.add_argument("--periods", type=int, choices=(1, 2), default=2)
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--texts", choices=("short", "long"), default="short",
                   help="short generated statements, or long multi-line ones of mixed scripts")
    p.add_argument("--report", help="open this report instead of making one")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--timeout", type=float, default=300, help="seconds allowed for one page")
    p.add_argument("--max-memory", type=float, default=8,
                   help="GB of browser memory at which a run is stopped")
    p.add_argument("--keep", help="copy the report made to this path")
    p.add_argument("--screenshot", help="write the first screen to this PNG")
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=1000)
    args = p.parse_args()
    chromium = find_chromium()
    with tempfile.TemporaryDirectory(prefix="tallyrun-browser-") as work:
        if args.report:
            report = args.report
            what = report
        else:
            report = make_report(args, work)
            what = "%d-period report, %d statements per period, %s texts, %s" % (
                args.periods, args.statements, args.texts,
                "-l %d" % args.limit if args.limit else "no limit")
            if args.keep:
                shutil.copyfile(report, args.keep)
        size, rows = os.path.getsize(report), count_rows(report)
        print("%s: %.1f MB, %d table rows" % (what, size / 1e6, rows))
        print("chromium: %s" % subprocess.run([chromium, "--version"], capture_output=True,
                                              text=True).stdout.strip())
        loads, peaks = [], []
        for i in range(args.runs):
            r = open_in_chromium(chromium, report, args, work)
            if "error" in r:
                print("run %d: %s after %.1f s, peak memory %.2f GB" % (
                    i + 1, r["error"], r.get("after", 0), r["peak"] / 1e9))
                return 1
            print("run %d: load %.1f s, first screen %.1f s, peak memory %.2f GB, %d rows in "
                  "the DOM" % (i + 1, r["load"], r["first_screen"], r["peak"] / 1e9,
                               r["dom_rows"]))
            loads.append(r["first_screen"])
            peaks.append(r["peak"])
        loads.sort()
        peaks.sort()
        load, peak = loads[len(loads) // 2], peaks[len(peaks) // 2]
        print("median of %d: first screen %.1f s (target %.0f s), peak memory %.2f GB "
              "(target %.1f GB)" % (args.runs, load, TARGET_SECONDS, peak / 1e9,
                                    TARGET_BYTES / 1e9))
    return 0


if __name__ == "__main__":
    sys.exit(main())
