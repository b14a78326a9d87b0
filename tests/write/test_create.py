"""Create and create_many: the main path, the refusals, and what the
database holds afterwards."""

import datetime
import re
import uuid

import pytest
import sqlalchemy as sa

import builders
from write_support import counters, stored


def order_count(db):
    return db.query_one("select count(*) as n from orders")["n"]


def test_create_completes_and_inserts(tessaly, sample):
    data = {"customerId": 1, "amount": "5.00", "orgId": "org2", "createdAt": "1999-01-01"}
    row, status = tessaly.create(sample.alice, "order", data)
    assert status == 200
    assert row["id"] == 5 and row["orderNo"] == "ORD0001" and row["orgId"] == "org1"
    assert isinstance(row["createdAt"], datetime.datetime)
    assert data["orderNo"] == "ORD0001" and data["orgId"] == "org1"
    assert stored(sample.db, "orders", 5)["orderNo"] == "ORD0001"


def test_create_writes_completed_values_under_their_columns(tessaly, sample, tickets):
    row, status = tessaly.create(sample.alice, tickets, {"title": "t", "body": "b", "note": "n"})
    assert status == 200
    assert (row["created_by"], row["org_id"], row["remark"], row["prio"], row["status"]) == (
        1, "org1", "n", "normal", "open")
    assert row["created_at"] is not None and row["code"].startswith("T-")


@pytest.mark.parametrize("user, model, data, reply", [
    ("alice", "order", {}, ({"message": "不能创建空表单"}, 400)),
    ("bob", "nope", {}, ({"message": "不能创建空表单"}, 400)),
    ("alice", "nope", {"amount": 1}, ({"message": "nope不存在"}, 404)),
    ("bob", "order", {"amount": 1}, ({"message": "无权限创建: Orders"}, 403)),
])
def test_create_refusals_leave_data_and_database_alone(tessaly, sample, user, model, data,
                                                       reply):
    given = dict(data)
    assert tessaly.create(getattr(sample, user), model, data) == reply
    assert data == given and order_count(sample.db) == 4 and counters(sample.db) == []


def test_hidden_sequence_numbers_are_drawn(tessaly, sample, carol):
    """orderNo, numbered by the sequence "order_no", is hidden from carol: the
    number is drawn all the same, whatever the request brings."""
    builders.hide_prop(sample.db, sample.roles["regional"], "order", "orderNo")
    row, status = tessaly.create(carol, "order", {"orderNo": "A-001", "amount": "1.00"})
    assert status == 200 and "orderNo" not in row
    rows = [{"orderNo": "A-001"}, {}]
    assert tessaly.create_many(carol, "order", rows) == (2, 200)
    assert [r["orderNo"] for r in rows] == ["ORD0002", "ORD0003"]
    numbers = sample.db.query("select %s from orders where id > 4 order by id"
                              % sample.db.escape("orderNo"))
    assert [r["orderNo"] for r in numbers] == ["ORD0001", "ORD0002", "ORD0003"]
    assert counters(sample.db) == [(sample.seq_id, "org2", 3)]


def test_hidden_uuids_and_timestamps_are_generated(tessaly, sample, tickets):
    """uid (uuid) and stamp (timestamp) are hidden from the manager role: they
    are generated as for a visible property, where the row holds none."""
    db = sample.db
    for name in ("uid", "stamp"):
        builders.hide_prop(db, sample.roles["manager"], tickets, name)
    row, status = tessaly.create(sample.alice, tickets, {"title": "t", "body": "b"})
    assert status == 200 and "uid" not in row and "stamp" not in row
    rows = [{"title": "u", "body": "b"}, {"title": "v", "body": "b", "uid": "mine"}]
    assert tessaly.create_many(sample.alice, tickets, rows) == (2, 200)
    written = db.query("select uid, stamp from tickets order by id")
    uids = [r["uid"] for r in written]
    assert [str(uuid.UUID(u)) for u in uids[:2]] == uids[:2] and uids[0] != uids[1]
    assert uids[2] == "mine"
    assert all(re.fullmatch(r"\d{14}", r["stamp"]) for r in written)


def test_create_refused_for_a_missing_value_keeps_the_completion(tessaly, sample, tickets):
    data = {"title": "t"}
    assert tessaly.create(sample.alice, tickets, data) == ({"body": "body is required"}, 400)
    assert data["org"] == "org1" and data["status"] == "open"
    assert sample.db.query("select id from tickets") == []
    # The number drawn is not given back.
    assert tessaly.create(sample.alice, tickets, {"title": "t", "body": "b"})[0]["code"].endswith(
        "002")


def test_create_in_the_callers_session(tessaly, sample):
    with pytest.raises(RuntimeError):
        with sample.db.session() as s:
            row, status = tessaly.create(sample.alice, "order", {"amount": "1.00"}, session=s)
            assert status == 200 and s.query_one("select id from orders where id = :id",
                                                 id=row["id"])
            raise RuntimeError("undo")
    assert order_count(sample.db) == 4
    assert counters(sample.db) == [(sample.seq_id, "org1", 1)]


def test_create_many(tessaly, sample, tickets):
    db = sample.db
    rows = [{"title": "a"}, {"title": "b", "body": "x"}, {"body": "y"}]
    assert tessaly.create_many(sample.alice, tickets, rows) == (
        [{"body": "body is required"}, {"title": "标题不能为空"}], 400)
    assert db.query("select id from tickets") == [] and all(r["org"] == "org1" for r in rows)

    batch = ({"title": "a", "body": "x"}, {"title": "b", "body": "y"})
    assert tessaly.create_many(sample.alice, tickets, batch) == (2, 200)
    single = {"title": "c", "body": "z"}
    assert tessaly.create_many(sample.alice, tickets, single) == (1, 200)
    assert single["code"].endswith("006")
    assert tessaly.create_many(sample.alice, tickets, []) == (0, 200)
    found = db.query("select title, created_by, org_id from tickets order by id")
    assert [(r["title"], r["created_by"], r["org_id"]) for r in found] == [
        ("a", 1, "org1"), ("b", 1, "org1"), ("c", 1, "org1")]
    assert tessaly.create_many(sample.bob, tickets, [{"title": "x"}]) == (
        {"message": "无权限创建: Tickets"}, 403)


def test_create_many_writes_all_or_nothing(tessaly, sample):
    rows = [{"id": 50, "amount": "1.00"}, {"id": 51, "amount": "2.00"},
            {"id": 50, "amount": "3.00"}]
    with pytest.raises(sa.exc.IntegrityError):
        tessaly.create_many(sample.alice, "order", rows)
    assert order_count(sample.db) == 4


@pytest.mark.parametrize("operation, args", [
    ("create", ({"a": 1},)),
    ("create_many", ([{"a": 1}],)),
    ("update", ({"id": 1, "a": 1},)),
    ("update_many", ([{"id": 1, "a": 1}],)),
    ("delete", (1,)),
])
def test_every_write_needs_a_reflected_main_table(tessaly, sample, operation, args):
    builders.add_model(sample.db, "ghost", "no_such_table", displayName="Ghost")
    builders.grant_funcs(sample.db, sample.roles["manager"], "ghost", "model", builders.ALL_OPS)
    given = [dict(a) if isinstance(a, dict) else a for a in args]
    assert getattr(tessaly, operation)(sample.alice, "ghost", *args) == (
        {"message": "主表no_such_table不存在"}, 404)
    assert list(args) == given
