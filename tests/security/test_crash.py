"""Every operation called with hostile Python objects and over handles that
answer with the wrong types, each group of calls in a process of its own
(hostile_calls.py): a clean Python exception or a proper answer, never a
crash, a hang, or a SystemError."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_calls.py")
# The sanitizers slow every call several times over.
GROUP_TIMEOUT = 1800


def run_script(group, url):
    return subprocess.run([sys.executable, SCRIPT, group, url], capture_output=True, text=True,
                          timeout=GROUP_TIMEOUT)


def url_for(tmp_path_factory, name):
    """Each process gets a database of its own: a file on SQLite; on MariaDB,
    where the suite has one database, the groups run one after another."""
    shared = os.environ.get("TESSALY_TEST_DB")
    if shared:
        return shared
    return "sqlite:///%s" % (tmp_path_factory.mktemp("hostile") / (name + ".db"))


@pytest.fixture(scope="session")
def outcomes(tmp_path_factory):
    """{group: finished process} for every group, run side by side."""
    listing = run_script("--groups", url_for(tmp_path_factory, "groups"))
    assert listing.returncode == 0, listing.stderr[-3000:]
    groups = listing.stdout.split()
    workers = 1 if os.environ.get("TESSALY_TEST_DB") else os.cpu_count() or 2
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {group: pool.submit(run_script, group,
                                      url_for(tmp_path_factory, group.replace(":", "_")))
                   for group in groups}
        return {group: future.result() for group, future in futures.items()}


def test_every_operation_is_called(outcomes):
    called = {g.split(":", 1)[1] for g in outcomes if g.startswith("arguments:")}
    from velmora.db._tessaly import Tessaly
    operations = {name for name, value in vars(Tessaly).items()
                  if callable(value) or isinstance(value, staticmethod)} - {"__init__"}
    assert operations <= called


def test_no_crash_hang_or_system_error(outcomes):
    failures = []
    for group, done in sorted(outcomes.items()):
        lines = done.stdout.splitlines()
        bad = [line for line in lines if line.startswith(("SYSTEMERROR", "HANG"))]
        if done.returncode != 0 or not lines or not lines[-1].startswith("DONE") or bad:
            last = [line for line in lines if line.startswith("CALL")][-1:]
            failures.append("%s: exit %s, last %s, %s\n%s" % (
                group, done.returncode, last, bad[:5], done.stderr[-1500:]))
    assert not failures, "\n".join(failures)
