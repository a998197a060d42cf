#!/usr/bin/env python3
"""Runs scripts/run.sh and scripts/demo.sh from a scratch directory, as a user
outside the clone would, and checks where their files land and what goes to
which stream. The build tree build/default must be built: the scripts' build
step then only brings the manual page back."""

import os
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "default")
TALLYRUN = os.path.join(BUILD, "tallyrun", "backup", "cmd", "tallyrun", "tallyrun")
RUN = os.path.join(REPO, "scripts", "run.sh")
DEMO = os.path.join(REPO, "scripts", "demo.sh")
WITH_FAKE = os.path.join(REPO, "examples", "with_fake_cluster.sh")


def mtime(path):
    return os.stat(path).st_mtime_ns if os.path.exists(path) else None


class ScriptsFromElsewhere(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.cwd = os.path.realpath(scratch.name)

    def run_here(self, *cmd, stdin=""):
        run = subprocess.run(cmd, cwd=self.cwd, input=stdin, capture_output=True, text=True,
                             timeout=100, env=dict(os.environ, TZ="UTC"))
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def assert_report(self, path):
        with open(path, encoding="utf-8") as f:
            self.assertIn("</html>", f.read())

    def test_run_without_arguments_writes_report_here_and_the_manual_page(self):
        man = os.path.join(BUILD, "tallyrun.1")
        os.remove(man)
        in_repo = os.path.join(REPO, "report.html")
        before = mtime(in_repo)
        run = self.run_here(RUN)
        report = os.path.join(self.cwd, "report.html")
        self.assert_report(report)
        self.assertEqual(mtime(in_repo), before)
        self.assertTrue(os.path.getsize(man) > 0)
        # The manual page's build step shows on stderr; stdout holds the result only.
        self.assertIn("Writing the tallyrun manual page", run.stderr)
        self.assertEqual(run.stdout, "wrote %s\n" % report)

    def test_demo_writes_a_relative_file_below_the_callers_directory(self):
        os.mkdir(os.path.join(self.cwd, "sub"))
        run = self.run_here(DEMO, "sub/mydemo.html")
        report = os.path.join(self.cwd, "sub", "mydemo.html")
        self.assert_report(report)
        self.assertFalse(os.path.exists(os.path.join(REPO, "sub", "mydemo.html")))
        self.assertEqual(run.stdout, "wrote %s\n" % report)

    def test_run_with_arguments_leaves_stdin_stdout_and_paths_to_the_tool(self):
        run = self.run_here(WITH_FAKE, RUN, "-c", "halden://@REST@", "-u", "Administrator",
                            "-k", "awr.stats.snapshots",
                            "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00", "-o", "one.html",
                            "-p", stdin="password\n")
        self.assert_report(os.path.join(self.cwd, "one.html"))
        self.assertEqual(run.stdout, "Password for -p: ")
        direct = subprocess.run([TALLYRUN, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(self.run_here(RUN, "--help").stdout, direct.stdout)


if __name__ == "__main__":
    unittest.main()
