"""Rows and mappings of the caller that answer differently each time they are
listed: every operation that takes them gives a reply or a clean Python
error, never pybind11's internal error ("error_already_set called while
Python error indicator not set"), a SystemError or a crash. The calls run in
a process of their own (isolated.py), each named before it runs."""

import os

from isolated import run_isolated

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import os, sys
sys.path.insert(0, os.environ["CASE_TESTS"])
import builders
from velmora.db._tessaly import Tessaly
from velmora.db.db import Database, Dict
from velmora.db.schema import create_system_tables, drop_all_tables

db = Database(os.environ["CASE_DB"], reflect=False)
if db.dialect_name != "sqlite":
    drop_all_tables(db)
create_system_tables(db)
sample = builders.build_sample(db)
builders.create_table(db, "order_tags", {"orderId": "int", "tagId": "int", "orgId": "str"})
builders.add_model(db, "order_tag", "order_tags", alias="ot")
for name in ("id", "orderId", "tagId", "orgId"):
    builders.add_prop(db, "order_tag", name, "order_tags", name)
regional = builders.add_role(db, "regional")
builders.add_user_role(db, 3, regional)
for role in (sample.roles["manager"], regional):
    builders.grant_funcs(db, role, "order_tag", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled"])
for name in ("order_tag", "order_tags"):
    builders.grant_data(db, regional, name, cond="ot.orgId = $user.orgId")
db.add("order_tags", {"orderId": 1, "tagId": 1, "orgId": "org2"})
db.reflect()
t = Tessaly(db)
# alice: no row-level rule on links; carol: her organisation's links only.
users = {"alice": sample.alice, "carol": Dict(id=3, orgId="org2")}


class Listing:
    # Each listing of the keys (iteration, keys(), items(), len()) gives
    # one key fewer than the last, then all of them again.
    calls = 0

    def _keys(self):
        Listing.calls += 1
        keys = list(dict.keys(self))
        return keys[: len(keys) - Listing.calls % len(keys)]

    def __iter__(self):
        return iter(self._keys())

    def keys(self):
        return self._keys()

    def items(self):
        return [(k, dict.__getitem__(self, k)) for k in self._keys()]

    def __len__(self):
        return len(self._keys())


class Shifting(Listing, dict):
    pass


class Growing(dict):
    # Each listing adds a key.
    def __iter__(self):
        self["extra%d" % len(self)] = 1
        return dict.__iter__(self)

    def keys(self):
        return list(self.__iter__())


class Rows(list):
    # Each pass over the rows gives one row more (step 1) or fewer (-1).
    step = 1

    def __iter__(self):
        self.passes = getattr(self, "passes", 0) + 1
        rows = list.__iter__(self)
        return iter(list(rows) * self.passes if self.step > 0 else
                    list(rows)[: max(0, len(self) - self.passes + 1)])


class FewerRows(Rows):
    step = -1


def link(kind):
    return kind(orderId=1, tagId=9, orgId="org2")


def order(kind, **fields):
    return kind(orderNo="X-1", note="n", **fields)


CASES = []
for kind in (Shifting, Growing):
    for user in users:
        CASES += [
            ("relation_update add %s %s" % (kind.__name__, user),
             lambda k=kind, u=user: t.relation_update(users[u], "order_tag", [link(k)])),
            ("relation_update delete %s %s" % (kind.__name__, user),
             lambda k=kind, u=user: t.relation_update(users[u], "order_tag", None, [link(k)])),
        ]
    CASES += [
        ("create " + kind.__name__, lambda k=kind: t.create(sample.alice, "order", order(k))),
        ("create_many " + kind.__name__,
         lambda k=kind: t.create_many(sample.alice, "order", [order(k), order(k)])),
        ("update " + kind.__name__,
         lambda k=kind: t.update(sample.alice, "order", order(k, id=1))),
        ("update_many " + kind.__name__,
         lambda k=kind: t.update_many(sample.alice, "order", [order(k, id=1), order(k, id=2)])),
        ("build_sql args " + kind.__name__,
         lambda k=kind: t.build_sql(sample.alice, "order", k(limit=1, key="A", where=None))),
        ("build_sql extra_params " + kind.__name__,
         lambda k=kind: t.build_sql(sample.alice, "order", {}, ["o.id > :low"],
                                    k(low=0, high=9))),
    ]
for kind in (Rows, FewerRows):
    for user in users:
        CASES += [
            ("relation_update add %s %s" % (kind.__name__, user),
             lambda k=kind, u=user: t.relation_update(users[u], "order_tag",
                                                      k([link(Dict), link(Dict)]))),
            ("relation_update delete %s %s" % (kind.__name__, user),
             lambda k=kind, u=user: t.relation_update(users[u], "order_tag", None,
                                                      k([link(Dict), link(Dict)]))),
        ]
    CASES += [
        ("create_many " + kind.__name__,
         lambda k=kind: t.create_many(sample.alice, "order", k([order(Dict), order(Dict)]))),
        ("update_many " + kind.__name__,
         lambda k=kind: t.update_many(sample.alice, "order",
                                      k([order(Dict, id=1), order(Dict, id=2)]))),
    ]


def links():
    return [tuple(r.values()) for r in db.query("select * from order_tags order by id")]


for name, call in CASES:
    print("CALL", name, flush=True)
    before = links()
    try:
        outcome = "reply %s" % (call()[1],)
    except Exception as error:
        outcome = "%s: %s" % (type(error).__name__, error)
    kept = "kept" if links() == before else "changed"
    print("%s | %s | links %s" % (name, outcome, kept), flush=True)
print("DONE", flush=True)
"""


def outcomes():
    url = os.environ.get("TESSALY_TEST_DB") or "sqlite://"
    preamble = "import os; os.environ.update(CASE_DB=%r, CASE_TESTS=%r)\n" % (url, TESTS)
    done = run_isolated(preamble + SCRIPT, timeout=600)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[-1:] == ["DONE"], (
        "exit status %d, last call %s\n%s" % (
            done.returncode, [line for line in lines if line.startswith("CALL")][-1:],
            done.stderr[-3000:]))
    return {line.split(" | ")[0]: line.split(" | ")[1:] for line in lines if " | " in line}


def test_rows_that_list_otherwise_each_time_get_a_reply_or_a_clean_error():
    found = outcomes()
    bad = {name: answer for name, answer in found.items()
           if "Internal error" in answer[0] or answer[0].startswith("SystemError")}
    assert not bad
    # Link rows checked against the user's row-level rules, then fewer or
    # more of them: refused before anything is written.
    for kind in ("Rows", "FewerRows"):
        for operation in ("add", "delete"):
            assert found["relation_update %s %s carol" % (operation, kind)] == [
                "RuntimeError: the link rows changed size during iteration", "links kept"]
