"""Update and update_many: the main path, the refusals, the guarded read
under row-level conditions, and what the database holds afterwards."""

import pytest
import sqlalchemy as sa

import builders
from velmora.db._tessaly import Tessaly
from write_support import stored

SUCCESS = ({"message": "批量更新成功！"}, 200)


def orders(db):
    return [dict(r) for r in db.query("select * from orders order by id")]


@pytest.fixture
def ticket_id(tessaly, sample, tickets):
    row, status = tessaly.create(sample.alice, tickets, {"title": "t", "body": "b"})
    assert status == 200
    return row["id"]


def test_update_writes_the_completed_row(tessaly, sample, tickets, ticket_id):
    created = stored(sample.db, "tickets", ticket_id)
    data = {"id": ticket_id, "title": "new", "note": "n", "creator": 99, "created_by": 99,
            "org": "org9", "org_id": "org9", "createdAt": "x", "created_at": "x"}
    row, status = tessaly.update(sample.alice, tickets, data)
    assert status == 200
    after = stored(sample.db, "tickets", ticket_id)
    assert (after["title"], after["remark"], after["updated_by"]) == ("new", "n", 1)
    assert after["updated_at"] is not None
    # Create-audit values are neither written nor shown as written.
    for column in ("created_by", "org_id", "created_at"):
        assert after[column] == created[column] and row[column] == created[column]
    assert not {"creator", "created_by", "org", "org_id", "createdAt", "created_at"} & set(data)
    # The reply is the row read, with the completed data laid over it.
    assert row["title"] == "new" and row["note"] == "n" and row["updater"] == 1


@pytest.mark.parametrize("user, model, data, reply", [
    ("alice", "nope", {"id": 1, "note": "x"}, ({"message": "nope不存在"}, 404)),
    ("bob", "order", {"id": 2, "note": "x"}, ({"message": "无权限更新: Orders"}, 403)),
    ("alice", "order", {"note": "x"}, ({"id": "id is required"}, 400)),
    ("alice", "order", {"id": 99, "note": "x"}, ({"message": "Orders(id=99)不存在"}, 404)),
    ("carol", "order", {"id": 1, "note": "x"},
     ({"message": "无数据权限更新: Orders, {'id': 1}"}, 403)),
])
def test_update_refusals_write_nothing(tessaly, sample, carol, user, model, data, reply):
    before = orders(sample.db)
    assert tessaly.update(getattr(sample, user, carol), model, data) == reply
    assert orders(sample.db) == before


def test_row_level_update_of_an_aliased_model(tessaly, sample, carol):
    row, status = tessaly.update(carol, "order", {"id": 2, "note": "mine"})
    assert status == 200 and row["note"] == "mine" and row["orgId"] == "org2"
    assert stored(sample.db, "orders", 2)["note"] == "mine"


@pytest.fixture
def parts(sample, carol):
    """Model "part" over parts (primary key code + version, plus an id), alias
    "p"; carol may update it, only the rows of her organisation."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("parts", md, sa.Column("code", sa.String(10), primary_key=True),
             sa.Column("version", sa.Integer, primary_key=True, autoincrement=False),
             sa.Column("id", sa.Integer), sa.Column("label", sa.String(20)),
             sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    db.add_many("parts", [{"code": "a", "version": 1, "id": 1, "label": "A", "orgId": "org2"},
                          {"code": "b", "version": 1, "id": 2, "label": "B", "orgId": "org1"}])
    builders.add_model(db, "part", "parts", alias="p", displayName="Parts")
    for name in ("id", "code", "version", "label", "orgId"):
        builders.add_prop(db, "part", name, "parts", name)
    builders.grant_funcs(db, sample.roles["regional"], "part", "model", ["updateEnabled"])
    builders.grant_data(db, sample.roles["regional"], "parts", cond="p.orgId = $user.orgId")
    return "part"


@pytest.mark.parametrize("data, reply", [
    ({"code": "a", "id": 1, "label": "x"}, ({"version": "version is required"}, 400)),
    ({"code": "a", "version": 1, "label": "x"}, ({"id": "id is required"}, 400)),
    # The key names a row carol sees, the id one she does not: merge would
    # write the row with that id, so that is the row checked.
    ({"code": "a", "version": 1, "id": 2, "label": "x"},
     ({"message": "无数据权限更新: Parts, {'code': 'a', 'version': 1, 'id': 2}"}, 403)),
])
def test_update_by_a_composite_key(tessaly, sample, carol, parts, data, reply):
    assert tessaly.update(carol, parts, data) == reply
    assert [r["label"] for r in sample.db.query("select label from parts order by id")] == [
        "A", "B"]


def test_update_by_a_composite_key_and_id(tessaly, sample, carol, parts):
    row, status = tessaly.update(carol, parts, {"code": "a", "version": 1, "id": 1, "label": "x"})
    assert status == 200 and row["label"] == "x"
    assert sample.db.query_one("select label from parts where id = 1") == {"label": "x"}


def test_bind_values_of_the_block_and_the_row_level_conditions(sample, carol):
    """The model's stored join and carol's row-level condition use the same
    context variable: one bind value serves both."""
    db = sample.db
    builders.add_model(db, "order_j", "orders", alias="o", displayName="Joined")
    builders.add_model_table(db, "order_j", "customers",
                             join="left join customers c on c.id = o.customerId "
                                  "and c.orgId = $user.orgId", order=1)
    builders.add_prop(db, "order_j", "id", "orders", "id")
    builders.add_prop(db, "order_j", "note", "orders", "note")
    builders.grant_funcs(db, sample.roles["regional"], "order_j", "model", ["updateEnabled"])
    t = Tessaly(db)
    assert t.update(carol, "order_j", {"id": 2, "note": "j"})[1] == 200

    class Clashing(Tessaly):
        def primary_key_cond(self, data, table):
            conds, params, error = super().primary_key_cond(data, table)
            return conds, dict(params, user_orgId="org1"), error

    # A key value named like the context variable binds nothing in its place:
    # carol's conditions keep her own organisation.
    assert Clashing(db).update(carol, "order_j", {"id": 1, "note": "k"})[1] == 403
    assert Clashing(db).update(carol, "order_j", {"id": 2, "note": "k"})[1] == 200
    assert (stored(db, "orders", 1)["note"] != "k", stored(db, "orders", 2)["note"]) == (True, "k")


def test_update_sessions(sample):
    db = sample.db

    class Failing(Tessaly):
        def _update(self, user, model, data, session):
            super()._update(user, model, data, session)
            raise RuntimeError("after the write")

    with pytest.raises(RuntimeError, match="after the write"):
        Failing(db).update(sample.alice, "order", {"id": 1, "note": "lost"}, session=0)
    assert stored(db, "orders", 1)["note"] == "note of A-001"

    t = Tessaly(db)
    with pytest.raises(KeyError):
        with db.session() as s:
            assert t.update(sample.alice, "order", {"id": 1, "note": "x"}, session=s)[1] == 200
            assert s.query_one("select note from orders where id = 1") == {"note": "x"}
            raise KeyError("undo")
    assert stored(db, "orders", 1)["note"] == "note of A-001"


def test_update_many(tessaly, sample):
    db = sample.db
    assert tessaly.update_many(sample.alice, "order", [{"id": 1, "note": "a"},
                                                       {"id": 3, "status": "paid"}]) == SUCCESS
    rows = orders(db)
    assert (rows[0]["note"], rows[0]["status"]) == ("a", "new")
    assert (rows[2]["note"], rows[2]["status"]) == ("note of A-003", "paid")
    single = {"id": 4, "note": "d"}
    assert tessaly.update_many(sample.alice, "order", single) == SUCCESS
    assert tessaly.update_many(sample.alice, "order", []) == SUCCESS
    # Without row-level conditions the batch key is the caller's choice.
    assert tessaly.update_many(sample.alice, "order", [{"id": 2, "orderNo": "A-002", "note": "b"}],
                               keys=["orderNo"]) == SUCCESS
    assert [r["note"] for r in orders(db)] == ["a", "b", "note of A-003", "d"]


@pytest.mark.parametrize("user, data, keys, reply", [
    ("bob", [{"id": 2, "note": "x"}], None, ({"message": "无权限更新: Orders"}, 403)),
    ("alice", [{"id": 1, "note": "x"}, {"note": "y"}], None, ({"id": "id is required"}, 400)),
    ("alice", [{"id": 1, "note": "x"}, {"id": 98}, {"id": 99}], None,
     ({"message": "Orders(id=98)不存在"}, 404)),
    ("carol", [{"id": 2, "note": "x"}, {"id": 1, "note": "y"}], None,
     ({"message": "无数据权限更新: Orders, {'orders_ids_0': 2, 'orders_ids_1': 1}"}, 403)),
    ("carol", [{"id": 2, "orderNo": "A-002", "note": "x"}], ["orderNo"],
     ({"message": "无数据权限更新: Orders, {'orders_ids_0': 2}"}, 403)),
])
def test_update_many_refusals_write_nothing(tessaly, sample, carol, user, data, keys, reply):
    before = orders(sample.db)
    assert tessaly.update_many(getattr(sample, user, carol), "order", data, keys=keys) == reply
    assert orders(sample.db) == before


@pytest.mark.parametrize("keys", [None, "id", ["id"], ("id", "id")])
def test_update_many_under_row_level_conditions(tessaly, sample, carol, keys):
    assert tessaly.update_many(carol, "order", [{"id": 2, "note": "x"}, {"id": 4, "note": "y"}],
                               keys=keys) == SUCCESS
    assert [r["note"] for r in orders(sample.db)] == [
        "note of A-001", "x", "note of A-003", "y"]


def test_update_many_completes_and_never_writes_create_audit(tessaly, sample, tickets,
                                                             ticket_id):
    rows = [{"id": ticket_id, "org_id": "org9", "title": "z"}, {"title": "no id"}]
    assert tessaly.update_many(sample.alice, tickets, rows) == ({"id": "id is required"}, 400)
    assert all(r["updater"] == 1 for r in rows)
    assert tessaly.update_many(sample.alice, tickets, rows[:1]) == SUCCESS
    after = stored(sample.db, "tickets", ticket_id)
    assert (after["title"], after["org_id"], after["updated_by"]) == ("z", "org1", 1)
