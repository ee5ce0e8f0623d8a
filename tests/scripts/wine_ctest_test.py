"""scripts/wine-ctest: which failed tests run again under Wine, and what the run says of them."""
import importlib.machinery
import io
import os
import stat
import sys
import tempfile
import textwrap
import types
import unittest
from contextlib import redirect_stdout

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "wine-ctest")
# The script has no .py name to import it by.
loader = importlib.machinery.SourceFileLoader("wine_ctest", SCRIPT)
wine_ctest = types.ModuleType(loader.name)
loader.exec_module(wine_ctest)

NAME = "Suite.Case/1"
BEGUN = f"[==========] Running 1 test from 1 test suite.\n[ RUN      ] {NAME}\n"
PASSED = f"[       OK ] {NAME} (5 ms)\n[==========] 1 test ran.\n[  PASSED  ] 1 test.\n"


class Classify(unittest.TestCase):
    def test_each_way_of_failing(self):
        cases = [
            ("nothing printed: Wine never started it", "", "not started"),
            ("a loader error before gtest", "wine: could not load L\"Qt6Core.dll\"\n", "not started"),
            ("passed, then never ended", BEGUN + PASSED, "not ended"),
            ("an assertion", BEGUN + "x.cpp:12: Failure\nExpected equality\n[  FAILED  ] " + NAME, "assertion"),
            ("an assertion, then a hang in tear-down", BEGUN + "x.cpp:3: Failure\n", "assertion"),
            ("a crash or hang inside the test", BEGUN + "half a log line", "inside its test"),
            ("another test's run line only", f"[ RUN      ] {NAME}x\n", "not started"),
        ]
        for why, output, kind in cases:
            with self.subTest(why):
                self.assertEqual(wine_ctest.classify(NAME, output), kind)


FAKE_CTEST = textwrap.dedent(r'''
    #!/usr/bin/env python3
    # Plays ctest: each call appends its arguments to CALLS and writes the next prepared report.
    import os, sys
    args = sys.argv[1:]
    with open(os.environ["CALLS"], "a") as f:
        f.write(repr(args) + "\n")
    with open(os.environ["CALLS"]) as f:
        n = sum(1 for _ in f)
    report = os.path.join(os.environ["REPORTS"], f"{n}.xml")
    out = args[args.index("--output-junit") + 1]
    data = open(report).read()
    open(out, "w").write(data)
    sys.exit(1 if 'status="fail"' in data else 0)
''').lstrip()


def report(*cases):
    body = "".join(
        f'<testcase name="{n}" status="{s}">' + (f'<failure message="Failed"/>' if s == "fail" else "")
        + f"<system-out><![CDATA[{o}]]></system-out></testcase>" for n, s, o in cases)
    return f'<?xml version="1.0"?><testsuite>{body}</testsuite>'


class Run(unittest.TestCase):
    def run_with(self, *reports):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "bin"))
            fake = os.path.join(d, "bin", "ctest")
            with open(fake, "w") as f:
                f.write(FAKE_CTEST)
            os.chmod(fake, stat.S_IRWXU)
            for i, r in enumerate(reports, 1):
                with open(os.path.join(d, f"{i}.xml"), "w") as f:
                    f.write(r)
            calls = os.path.join(d, "calls")
            env = {"PATH": os.path.join(d, "bin") + os.pathsep + os.environ["PATH"], "CALLS": calls,
                   "REPORTS": d}
            saved = dict(os.environ)
            os.environ.update(env)
            try:
                out = io.StringIO()
                with redirect_stdout(out):
                    status = wine_ctest.main(["wine-ctest", "build", "3", "-R", "Link"])
            finally:
                os.environ.clear()
                os.environ.update(saved)
            made = []
            if os.path.exists(calls):
                with open(calls) as f:
                    made = [eval(line) for line in f]
            return status, out.getvalue(), made

    def test_only_what_wine_failed_runs_again_and_is_listed(self):
        first = report(("A.Started", "fail", ""), ("B.Asserted", "fail", "[ RUN      ] B.Asserted\nx: Failure\n"),
                       ("C.Passed", "run", "[ RUN      ] C.Passed\n[  PASSED  ] 1 test.\n"),
                       ("D.Hung", "fail", "[ RUN      ] D.Hung\n[  PASSED  ] 1 test.\n"))
        second = report(("A.Started", "run", "[ RUN      ] A.Started\n[  PASSED  ] 1 test.\n"),
                        ("D.Hung", "run", "[ RUN      ] D.Hung\n[  PASSED  ] 1 test.\n"))
        status, out, calls = self.run_with(first, second)
        self.assertEqual(status, 1, out)  # B's assertion stands
        self.assertEqual(len(calls), 2)
        self.assertIn("-R", calls[0])
        self.assertEqual(calls[0][calls[0].index("-R") + 1], "Link")
        self.assertEqual(calls[1][calls[1].index("-R") + 1], r"^A\.Started$|^D\.Hung$")
        self.assertIn("A.Started: not started at the first run; rerun passed", out)
        self.assertIn("D.Hung: not ended at the first run; rerun passed", out)
        self.assertIn("failed (assertion), not run again: B.Asserted", out)
        self.assertNotIn("C.Passed", out)

    def test_a_rerun_that_fails_again_fails_the_run(self):
        first = report(("A.Started", "fail", ""))
        status, out, calls = self.run_with(first, first)
        self.assertEqual((status, len(calls)), (1, 2))
        self.assertIn("A.Started: not started at the first run; rerun failed again", out)

    def test_wine_faults_alone_pass_once_rerun(self):
        status, out, calls = self.run_with(report(("A.Started", "fail", "")),
                                           report(("A.Started", "run", "[  PASSED  ] 1 test.")))
        self.assertEqual((status, len(calls)), (0, 2), out)

    def test_a_clean_run_runs_once(self):
        status, out, calls = self.run_with(report(("C.Passed", "run", "[  PASSED  ] 1 test.")))
        self.assertEqual((status, len(calls)), (0, 1))
        self.assertIn("no reruns", out)


if __name__ == "__main__":
    unittest.main()
