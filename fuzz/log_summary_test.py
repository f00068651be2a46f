#!/usr/bin/python3
"""fuzz/log_summary over libFuzzer outputs captured from real runs, in the
normal mode and in fork mode, clean and crashing (fuzz/testdata/)."""
import os
import runpy
import subprocess
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "log_summary")
# The tool is a script without a .py name: its functions, loaded from its path.
log_summary = types.SimpleNamespace(**runpy.run_path(TOOL))


def captured(name):
    with open(os.path.join(HERE, "testdata", name), errors="replace") as f:
        return f.read()


class LogSummary(unittest.TestCase):
    def test_captured_runs(self):
        # log, the fuzzer's exit status, the line expected, clean or not
        cases = [
            ("normal-clean.log", 0, "300 executions, coverage 1285 edges", True),
            ("fork-clean.log", 0, "5621 executions, coverage 3076 edges", True),
            ("normal-crash.log", 1, "148 executions, coverage 5 edges, FAILED (exit 1, sanitizer or libFuzzer "
             "error, sanitizer report, crash input written)", False),
            ("fork-crash.log", 1, "2366 executions, coverage 5 edges, FAILED (exit 1, sanitizer or libFuzzer "
             "error, sanitizer report, crash input written)", False),
        ]
        for name, status, line, ok in cases:
            with self.subTest(name):
                self.assertEqual(log_summary.summarize(captured(name), status), (line, ok))

    def test_a_crash_counts_even_when_the_fuzzer_exits_zero(self):
        fork = captured("fork-clean.log").replace("oom/timeout/crash: 0/0/0", "oom/timeout/crash: 0/0/1")
        self.assertEqual(log_summary.summarize(fork, 0),
                         ("5621 executions, coverage 3076 edges, FAILED (oom/timeout/crash 0/0/1)", False))
        harness = captured("normal-clean.log") + "tarvel harness: lossless returned 7\n"
        self.assertFalse(log_summary.summarize(harness, 0)[1])

    def test_a_log_without_figures_is_not_a_failure(self):
        self.assertEqual(log_summary.summarize("INFO: Seed: 1\n", 0), ("? executions, coverage ? edges", True))
        self.assertEqual(log_summary.summarize("", 77), ("? executions, coverage ? edges, FAILED (exit 77)", False))

    def test_command_prints_the_line_and_exits_by_the_outcome(self):
        for name, status, want in (("fork-clean.log", "0", 0), ("fork-crash.log", "1", 1)):
            with self.subTest(name):
                p = subprocess.run([sys.executable, TOOL, os.path.join(HERE, "testdata", name), status],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, want)
                self.assertEqual(len(p.stdout.splitlines()), 1, p.stdout)


if __name__ == "__main__":
    unittest.main()
