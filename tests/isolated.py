"""Running a reproducer in a fresh interpreter, so that a crash (a segfault,
a bus error) fails the one test instead of ending the whole run."""

import os
import subprocess
import sys
import textwrap

# The package's root: the checkout, or the staged sanitized build.
ROOT = (os.environ.get("TESSALY_PACKAGE_ROOT")
        or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_isolated(code, timeout=120):
    """Runs ``code`` with the checkout on the path; returns the finished
    process (``returncode``, ``stdout``, ``stderr``)."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


def assert_runs_clean(code, expected_output):
    """``code`` ends normally and prints exactly ``expected_output``."""
    done = run_isolated(code)
    assert (done.returncode, done.stdout) == (0, expected_output), (
        "exit status %d, stderr: %s" % (done.returncode, done.stderr[-2000:]))
