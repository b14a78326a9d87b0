"""Reference handling under repetition: compiling the same request many times
(successfully, for a missing model, and through a parser error), searching,
reading one record, exporting, writing, maintaining links and regenerating a
model's properties, on their success and their error paths, neither grows
the process nor leaves references behind on the inputs or on the cached
values.  A lighter version of the benchmark's memory figure."""

import gc
import os
import sys

import pytest

from velmora.db import xlsx
from velmora.db._tessaly import Tessaly

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# Under the sanitizers freed memory waits in a quarantine and Python's own
# allocator is off, so only the reference counts are compared there.
SANITIZED = bool(os.environ.get("TESSALY_SANITIZED"))

# A request that takes every road of build_sql: where tree with a list,
# order, free-text search, extra conditions and parameters.
ARGS = {
    "where": {"and": [{"field": "status", "op": "in", "value": ["new", "paid"]},
                      {"or": [{"field": "amount", "op": "ge", "value": 10},
                              {"field": "orderNo", "op": "like", "value": "A-%"}]}]},
    "order": [{"field": "amount", "dir": "desc"}, "orderNo"],
    "key": "A-00",
    "page": 2, "limit": 20, "doCount": 1,
}
EXTRA_CONDS = ["o.amount < :ceiling"]
EXTRA_PARAMS = {"ceiling": 1000}
BAD_ARGS = {"where": {"field": "no_such_property", "op": "eq", "value": 1}}
# The same request from its first page, so that rows come back.
FIRST_PAGE_ARGS = dict(ARGS, page=1)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def compile_ok(t, user, model):
    result, status = t.build_sql(user, model, ARGS, EXTRA_CONDS, EXTRA_PARAMS)
    assert status == 200
    result.to_sql()


def compile_missing(t, user, model):
    body, status = t.build_sql(user, "no_such_model", ARGS)
    assert status == 404


def compile_failing(t, user, model):
    try:
        t.build_sql(user, model, BAD_ARGS)
    except ValueError:
        pass
    else:
        raise AssertionError("the parser accepted an unknown field")


def search_page(t, user, model):
    page, status = t.search(user, model, FIRST_PAGE_ARGS, EXTRA_CONDS, EXTRA_PARAMS)
    assert status == 200 and len(page.data) == 2


def read_one(t, user, model):
    row, status = t.query_one(user, model, 2)
    assert status == 200 and row["id"] == 2
    assert t.query_one(user, model, 1) == (None, 200)  # outside bob's rows


def export_refused(t, user, model):
    assert t.export(user, model, FIRST_PAGE_ARGS)[1] == 403


def export_sheet(t, user, model):
    body, status = t.export(user, model, FIRST_PAGE_ARGS, EXTRA_CONDS, EXTRA_PARAMS)
    assert status == 200
    os.remove(body["path"])


NOTE = {"note": "written again and again"}


def create_and_delete(t, user, model):
    row, status = t.create(user, model, {"note": "short-lived", "customerId": 1})
    assert status == 200 and row["orderNo"].startswith("ORD")
    assert t.delete(user, model, row["id"])[1] == 200


def writes_refused(t, user, model):
    assert t.create(user, model, {})[1] == 400
    assert t.create(user, model, NOTE)[1] == 403
    assert t.update(user, model, dict(NOTE, id=2))[1] == 403
    assert t.delete(user, model, 2)[1] == 403


def update_records(t, user, model):
    assert t.update(user, model, dict(NOTE, id=1))[1] == 200
    assert t.update_many(user, model, [dict(NOTE, id=1), dict(NOTE, id=3)])[1] == 200
    assert t.update(user, model, dict(NOTE, id=999))[1] == 404
    assert t.update_many(user, model, [dict(NOTE, id=999)])[1] == 404


LINK = {"orderNo": "L-1", "orgId": "org9"}


def maintain_links(t, user, model):
    rows, status = t.relation(user, model, "orderNo", ["A-001", "A-002"], "status", ["new"])
    assert status == 200 and len(rows) == 1
    assert t.relation(user, model, "no such column", [1], "status", ["new"])[1] == 400
    assert t.relation_update(user, model, [dict(LINK)], [dict(LINK)]) == (
        {"message": "success"}, 200)


def regenerate(t, user, model):
    assert t.sync_model(model) == ({"message": "success"}, 200)
    assert t.sync_model("no_such_model")[1] == 404


@pytest.mark.parametrize("call, repeats, user_name", [
    (compile_ok, 20_000, "bob"),
    (compile_missing, 5_000, "bob"),
    (compile_failing, 5_000, "bob"),
    (search_page, 5_000, "bob"),
    (read_one, 5_000, "bob"),
    (export_refused, 5_000, "bob"),
    (export_sheet, 1_000, "alice"),
    (create_and_delete, 2_000, "alice"),
    (writes_refused, 3_000, "bob"),
    (update_records, 2_000, "alice"),
    (maintain_links, 2_000, "alice"),
    (regenerate, 200, "alice"),
])
def test_repeated_calls_keep_memory_and_references_flat(sample, tmp_path, monkeypatch, call,
                                                        repeats, user_name):
    monkeypatch.setattr(xlsx, "export_dir", str(tmp_path))
    t = Tessaly(sample.db)
    # bob: row-level conditions and a hidden property; alice may export.
    user = getattr(sample, user_name)
    model = sample.model
    # Described before the warm-up: a cached description keeps the reflected
    # tables it was made with, also after a schema sync replaces them.
    info = t.model_info(model, user)
    # Warm-up: caches filled, allocator settled.
    for _ in range(min(max(repeats // 10, 500), repeats)):
        call(t, user, model)
    watched = [user, model, ARGS, ARGS["where"], ARGS["order"], FIRST_PAGE_ARGS, EXTRA_CONDS,
               EXTRA_PARAMS, NOTE, LINK, info, info.model, info.props, info.tables,
               info.join_tables, t.cache]
    watched += list(info.props.values())
    # The texts of the model mapping: read by every operation, held by none.
    watched += [v for v in info.model.values() if isinstance(v, str)]
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    rss_before = rss()

    for _ in range(repeats):
        call(t, user, model)

    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs
    if not SANITIZED:
        # A leak of one object per call would show as thousands of blocks.
        assert sys.getallocatedblocks() - blocks < 200
        assert rss() - rss_before < 1024 * 1024
    assert t.model_info(model, user) is info
