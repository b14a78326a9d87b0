"""Writes by id under row-level conditions on a table whose `id` column is not
unique: update, update_many and delete write every row with that id, so each
of those rows must pass the user's conditions, whichever of them the guarded
read finds."""

import pytest
import sqlalchemy as sa

import builders

KEYED = "parts"  # primary key (code, version)
UNKEYED = "memos"  # no primary key at all


@pytest.fixture(params=[KEYED, UNKEYED])
def shared(request, sample, carol):
    """Model "shared" over a table of rows (code, version, id, label, orgId),
    alias "s"; carol may update and delete its rows of her organisation.
    Rows: a (id 1, org2), b (id 2, org1), c (id 1, org1), d (id 3, org2) and
    its exact twin d (id 3, org2), which only the table without a primary key
    can hold."""
    db = sample.db
    name = request.param
    keyed = name == KEYED
    md = sa.MetaData()
    sa.Table(name, md, sa.Column("code", sa.String(10), primary_key=keyed),
             sa.Column("version", sa.Integer, primary_key=keyed, autoincrement=False),
             sa.Column("id", sa.Integer), sa.Column("label", sa.String(20)),
             sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    rows = [("a", 1, 1, "org2"), ("b", 1, 2, "org1"), ("c", 1, 1, "org1")]
    rows += [("d", 1, 3, "org2")] if keyed else [("d", 1, 3, "org2"), ("d", 1, 3, "org2")]
    db.add_many(name, [{"code": code, "version": version, "id": id, "label": code.upper(),
                        "orgId": org} for code, version, id, org in rows])
    builders.add_model(db, "shared", name, alias="s", displayName="Shared")
    for prop in ("id", "code", "version", "label", "orgId"):
        builders.add_prop(db, "shared", prop, name, prop)
    builders.grant_funcs(db, sample.roles["regional"], "shared", "model",
                         ["updateEnabled", "deleteEnabled"])
    builders.grant_data(db, sample.roles["regional"], name, cond="s.orgId = $user.orgId")
    return name


def contents(db, table):
    return sorted((r["code"], r["id"], r["label"], r["orgId"])
                  for r in db.query("select * from %s" % db.escape(table)))


def write(tessaly, user, operation, id, code):
    """One write by carol of the rows with `id`; `update` names row `code`
    by its key as well."""
    if operation == "update":
        return tessaly.update(user, "shared", {"code": code, "version": 1, "id": id,
                                               "label": "x"})
    if operation == "update_many":
        return tessaly.update_many(user, "shared", [{"id": id, "label": "x"}])
    return tessaly.delete(user, "shared", id)


def refusal(operation, table):
    if operation == "delete":
        return {"message": "无数据权限删除: Shared(id=1)"}, 403
    keys = {"update": "{'code': 'a', 'version': 1, 'id': 1}" if table == KEYED else "{'id': 1}",
            "update_many": "{'%s_ids_0': 1}" % table}[operation]
    return {"message": "无数据权限更新: Shared, " + keys}, 403


OPERATIONS = ["update", "update_many", "delete"]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_write_is_refused_when_a_row_with_its_id_is_hidden(tessaly, sample, carol, shared,
                                                             operation):
    """Row a is carol's and the guarded read finds it; row c, of org1, has the
    same id."""
    before = contents(sample.db, shared)
    assert write(tessaly, carol, operation, 1, "a") == refusal(operation, shared)
    assert contents(sample.db, shared) == before


@pytest.mark.parametrize("operation, id", [
    # Rows a and c, once c is carol's too.
    ("update_many", 1), ("delete", 1),
    # Row d, twice over in the table without a primary key: equal rows there
    # are told apart by nothing, and pass alike.
    ("update", 3), ("update_many", 3), ("delete", 3),
])
def test_a_write_goes_to_every_row_with_its_id_when_all_pass(tessaly, sample, carol, shared,
                                                             operation, id):
    db = sample.db
    db.execute("update %s set %s = 'org2' where code = 'c'" % (db.escape(shared),
                                                               db.escape("orgId")))
    before = [r for r in contents(db, shared) if r[1] == id]
    assert write(tessaly, carol, operation, id, "d")[1] == 200
    written = [r for r in contents(db, shared) if r[1] == id]
    assert written == ([] if operation == "delete" else [r[:2] + ("x", "org2") for r in before])


@pytest.fixture
def text_keyed(sample, carol):
    """Model "tickets" over a table whose primary key `id` is text, alias "t";
    carol (org2) may update and delete its rows of her organisation. Rows:
    "a1" (org1), "b2" and "0" (org2)."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("tickets", md, sa.Column("id", sa.String(10), primary_key=True),
             sa.Column("label", sa.String(20)), sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    db.add_many("tickets", [{"id": id, "label": id.upper(), "orgId": org}
                            for id, org in [("a1", "org1"), ("b2", "org2"), ("0", "org2")]])
    builders.add_model(db, "tickets", "tickets", alias="t", displayName="Tickets")
    for prop in ("id", "label", "orgId"):
        builders.add_prop(db, "tickets", prop, "tickets", prop)
    builders.grant_funcs(db, sample.roles["regional"], "tickets", "model",
                         ["updateEnabled", "deleteEnabled"])
    builders.grant_data(db, sample.roles["regional"], "tickets", cond="t.orgId = $user.orgId")
    return "tickets"


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_numeric_id_on_a_text_key_reaches_no_foreign_row(tessaly, sample, carol, text_keyed,
                                                           operation):
    """On MariaDB the number 0 equals every text that reads as no number, "a1"
    of org1 among them; it is compared as SQLite compares it, as the text
    "0", so the write reaches carol's "0" alone on every database."""
    db = sample.db
    if operation == "update":
        found = tessaly.update(carol, "tickets", {"id": 0, "label": "x"})
    elif operation == "update_many":
        found = tessaly.update_many(carol, "tickets", [{"id": 0, "label": "x"}])
    else:
        found = tessaly.delete(carol, "tickets", 0)
    rows = {r["id"]: (r["label"], r["orgId"]) for r in db.query("select * from tickets")}
    expected = {"a1": ("A1", "org1"), "b2": ("B2", "org2")}
    if operation != "delete":
        expected["0"] = ("x", "org2")
    assert found[1] == 200 and rows == expected
