"""Delete: the main path, the refusals, the guarded read under row-level
conditions, and the session it runs in."""

import pytest

import builders
from velmora.db._tessaly import Tessaly
from write_support import RecordingSession


def order_ids(db):
    return [r["id"] for r in db.query("select id from orders order by id")]


def test_delete_answers_the_row_as_read(tessaly, sample):
    row, status = tessaly.delete(sample.alice, "order", 3)
    assert status == 200 and row["id"] == 3 and row["orderNo"] == "A-003"
    assert order_ids(sample.db) == [1, 2, 4]


@pytest.mark.parametrize("user, model, id, reply", [
    ("alice", "nope", 1, ({"message": "nope不存在"}, 404)),
    ("bob", "order", 2, ({"message": "无权限删除: Orders"}, 403)),
    ("alice", "order", 7, ({"message": "Orders(id=7)不存在"}, 404)),
    ("carol", "order", 1, ({"message": "无数据权限删除: Orders(id=1)"}, 403)),
    ("carol", "order", 7, ({"message": "无数据权限删除: Orders(id=7)"}, 403)),
])
def test_delete_refusals_delete_nothing(tessaly, sample, carol, user, model, id, reply):
    assert tessaly.delete(getattr(sample, user, carol), model, id) == reply
    assert order_ids(sample.db) == [1, 2, 3, 4]


def test_row_level_delete_of_an_aliased_model(tessaly, sample, carol):
    row, status = tessaly.delete(carol, "order", 4)
    assert status == 200 and row["orgId"] == "org2"
    assert order_ids(sample.db) == [1, 2, 3]


def test_delete_sessions(sample):
    db = sample.db
    t = Tessaly(db)
    with pytest.raises(KeyError):
        with db.session() as s:
            assert t.delete(sample.alice, "order", 1, session=s)[1] == 200
            assert s.query("select id from orders") == [{"id": 2}, {"id": 3}, {"id": 4}]
            raise KeyError("undo")
    assert order_ids(db) == [1, 2, 3, 4]

    class Failing(Tessaly):
        def _delete(self, user, model, id, session):
            super()._delete(user, model, id, session)
            raise RuntimeError("after the delete")

    with pytest.raises(RuntimeError, match="after the delete"):
        Failing(db).delete(sample.alice, "order", 1)
    assert order_ids(db) == [1, 2, 3, 4]


@pytest.mark.parametrize("operation, args, where, params", [
    ("delete", (2,), "{o}.{id}=:id and (o.orgId = :user_orgId or o.status = 'paid')",
     {"id": 2, "user_orgId": "org2"}),
    ("update", ({"id": 2, "note": "x"},),
     "({o}.{id}=:id) and (o.orgId = :user_orgId or o.status = 'paid')",
     {"id": 2, "user_orgId": "org2"}),
])
def test_guarded_read_names_the_table_as_the_from_clause_does(tessaly, sample, carol, operation,
                                                              args, where, params):
    db = sample.db
    builders.grant_data(db, sample.roles["regional"], "orders", cond="o.status = 'paid'")
    with db.session() as s:
        recording = RecordingSession(s)
        assert getattr(tessaly, operation)(carol, "order", *args, session=recording)[1] == 200
    [(sql, bound)] = recording.statements
    o, id_ = db.escape("o"), db.escape("id")
    assert sql.startswith("select %s.* from %s %s " % (o, db.escape("orders"), o))
    assert sql.endswith(" where " + where.format(o=o, id=id_))
    assert bound == params
