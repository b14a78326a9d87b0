"""Schema syncs running beside requests and beside each other, in threads of
one process and in several processes over one database."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import builders
import serving
from isolated import ROOT
from item_tables import ITEM_COLUMNS, prop_rows
from velmora.db._tessaly import Tessaly

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sync_worker.py")
SYNCS = 8


def run_processes(db_url, model, part, count, processes, env=None):
    """Starts `processes` workers (sync_worker.py), lets them go together once
    all are ready, and gives their JSON reports."""
    environment = dict(os.environ, PYTHONPATH=ROOT, **(env or {}))
    workers = [subprocess.Popen([sys.executable, WORKER, db_url, model, part, str(count)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=environment)
               for _ in range(processes)]
    try:
        for worker in workers:
            assert worker.stdout.readline() == "ready\n", worker.stderr.read()
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        reports = []
        for worker in workers:
            out, err = worker.communicate(timeout=300)
            assert worker.returncode == 0, err[-3000:]
            reports.append(json.loads(out))
        return reports
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()


def together(count, call):
    """Runs `call` in `count` threads released at once; gives their results."""
    barrier = threading.Barrier(count)
    results = []

    def run():
        barrier.wait()
        results.append(call())

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    return results


# ---------------------------------------------------------------------------
# Requests served while syncs re-read the schema


@pytest.fixture
def served(sample):
    """40 users with the sample's manager role (every operation on "order")."""
    users = serving.users(40)
    for user in users:
        builders.add_user_role(sample.db, user.id, sample.roles["manager"])
    return users


def kept_without_main_table(tessaly):
    return [key for key, value in tessaly.cache.items()
            if key.startswith("/model/") and value.main_table is None]


def test_users_served_during_syncs_in_threads_stay_served(sample, served, export_dir):
    tessaly = Tessaly(sample.db)
    assert serving.serve_during_syncs(tessaly, "order", served, syncs=10) == []
    assert kept_without_main_table(tessaly) == []
    assert serving.unserved(tessaly, "order", served) == []


def test_users_served_during_syncs_in_processes_stay_served(sample, served, db_url, export_dir):
    reports = run_processes(db_url, "order", "serve", len(served), 3,
                            env={"VELMORA_EXPORT_DIR": str(export_dir)})
    assert [report["failures"] for report in reports] == [[], [], []]
    assert duplicates(sample.db, "order") == []


# Creates and drops tables, pausing after each, until it is ended: a re-read
# of the schema that meets a table dropped after it was listed fails.
CHURN = """
import sys
import time
import sqlalchemy as sa
engine = sa.create_engine(sys.argv[1])
pause = float(sys.argv[2])
i = 0
while True:
    for statement in ("create table churn_%d (id integer primary key)", "drop table churn_%d"):
        with engine.begin() as conn:
            conn.exec_driver_sql(statement % i)
        time.sleep(pause)
    i += 1
"""
# SQLite has one write lock: a churn that took it again at once would keep it
# from the syncs beyond their busy timeout.
CHURN_PAUSE = {"sqlite": "0.05", "mysql": "0.005"}


def test_rereads_failing_beside_schema_changes_of_another_process_keep_the_tables(
        sample, served, db_url):
    db = sample.db
    before = set(db.tables)
    churn = subprocess.Popen([sys.executable, "-c", CHURN, db_url, CHURN_PAUSE[db.dialect_name]])
    try:
        # One syncing thread: what is tested is each re-read beside the churn;
        # two syncs would also wait on each other for SQLite's write lock,
        # which a slow (sanitized) build can hold beyond the busy timeout.
        failures = serving.serve_during_syncs(Tessaly(db), "order", served, syncs=5, syncing=1)
    finally:
        churn.kill()
        churn.wait()
    assert failures == []
    assert before <= set(db.tables)


# ---------------------------------------------------------------------------
# Syncs of one model beside each other


@pytest.fixture
def joined(tables, model):
    """The item model with owners joined as "o", two columns listed."""
    builders.add_model_table(tables, model, "owners", alias="o", order=1, columns="user_name,city")
    return model


JOINED_NAMES = set(ITEM_COLUMNS) | {"o.user_name", "o.city"}


def duplicates(db, model):
    return db.query("select name, count(*) as copies from _prop where model = :model "
                    "group by name having count(*) > 1", model=model)


def test_syncs_of_one_model_in_threads_add_each_property_once(tessaly, tables, joined):
    db = tables
    for added in ([], ["priority"]):
        for column in added:
            db.execute("alter table items add column %s integer" % db.escape(column))
        assert together(SYNCS, lambda: tessaly.sync_model(joined)) == [serving.SUCCESS] * SYNCS
        assert duplicates(db, joined) == []
        assert set(prop_rows(db, joined)) == JOINED_NAMES | set(added)
    # A setting made on the row reaches the description.
    db.execute("update _prop set " + db.escape("searchEnabled") + " = 1 where name = 'qty'")
    assert Tessaly(db).model_info(joined).props["qty"].searchEnabled == 1


def test_syncs_of_one_model_in_processes_add_each_property_once(tables, joined, db_url):
    reports = run_processes(db_url, joined, "sync", 2, SYNCS)
    assert [report["replies"] for report in reports] == [[list(serving.SUCCESS)] * 2] * SYNCS
    assert duplicates(tables, joined) == []
    assert set(prop_rows(tables, joined)) == JOINED_NAMES


class PausingTessaly(Tessaly):
    """Waits, in the thread named "first", after the main table of a
    generation, until `go` is set; `paused` is set meanwhile."""

    def generate_table_columns(self, s, model, t, columns=None, alias=None, is_main=True,
                               info=None):
        result = super().generate_table_columns(s, model, t, columns, alias, is_main, info)
        if is_main and threading.current_thread().name == "first":
            self.paused.set()
            assert self.go.wait(60)
        return result


@pytest.mark.parametrize("other, waits", [
    ("item", True),
    # Another model's row is not locked; SQLite lets one writer at a time.
    ("other", "sqlite"),
])
def test_a_second_generation_waits_for_the_first_of_its_model(tables, joined, other, waits):
    db = tables
    builders.add_model(db, "other", "owners")
    tessaly = PausingTessaly(db)
    tessaly.paused, tessaly.go = threading.Event(), threading.Event()
    done = []
    first = threading.Thread(target=lambda: done.append(tessaly.sync_model(joined)),
                             name="first")
    second = threading.Thread(target=lambda: done.append(tessaly.sync_model(other)))
    first.start()
    try:
        assert tessaly.paused.wait(30)
        second.start()
        time.sleep(1)
        expect_wait = waits is True or waits == db.dialect_name
        assert second.is_alive() is expect_wait
    finally:
        tessaly.go.set()
        first.join(60)
        second.join(60)
    assert done == [serving.SUCCESS] * 2
    assert duplicates(db, joined) == [] and set(prop_rows(db, joined)) == JOINED_NAMES
