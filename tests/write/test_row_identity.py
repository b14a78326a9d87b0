"""Guarded writes check every row they touch as itself.

Two rows are never taken for one: not because a NULL part of their key
makes their keys alike, nor because a collation calls their stored values
equal ('ORG2' and 'org2 ' beside 'org2' under MariaDB's utf8mb4_unicode_ci),
nor because `select *` leaves a column out (MariaDB's INVISIBLE) or MariaDB
sends a FLOAT rounded (1.0000001 as 1). Whichever order the rows are stored
in, a write that would touch a row the user's row-level conditions hide is
refused whole. Rows that read alike in every stored value pass together,
when the guarded statement finds each of them once."""

import pytest
import sqlalchemy as sa

import builders

# carol's rule, under the table name, telling 'org2' from 'ORG2' and 'org2 ':
# MariaDB's collation folds case and trailing spaces, a binary comparison not.
RULE = {"sqlite": "m.orgId = $user.orgId", "mysql": "binary m.orgId = $user.orgId"}


def build_marks(db, roles, key, rule=None, join=None):
    """Link model "mark" over marks(a, b, orgId), alias "m", whose primary key
    is `key` (column names; none: no primary key); carol may add and delete
    the marks her rule (RULE unless `rule` is given, with the rule's `join`)
    shows."""
    md = sa.MetaData()
    sa.Table("marks", md,
             sa.Column("a", sa.String(10) if key == ("a",) else sa.Integer,
                       primary_key="a" in key, nullable=True, autoincrement=False),
             sa.Column("b", sa.Integer, primary_key="b" in key, nullable=True,
                       autoincrement=False),
             sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    builders.add_column_model(db, "mark", "marks", ("a", "b", "orgId"), alias="m",
                              displayName="Marks")
    builders.grant_funcs(db, roles["regional"], "mark", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled", "updateEnabled"])
    builders.grant_data(db, roles["regional"], "marks", cond=rule or RULE[db.dialect_name],
                        join=join)


def marks_of(db):
    return sorted((str(r["a"]), r["b"], r["orgId"]) for r in db.query("select * from marks"))


SQLITE = pytest.mark.sqlite_only  # MariaDB keeps no NULL in a primary key

# (primary key, stored rows in order, link rows to delete)
FOREIGN_ROW_BESIDE = [
    pytest.param((), [(None, 7, "org2"), (None, 7, "org1")], [{"b": 7}], id="null, no key"),
    pytest.param(("a", "b"), [(None, 7, "org2"), (None, 7, "org1")], [{"b": 7}],
                 id="null in a two-column key", marks=SQLITE),
    pytest.param(("a",), [(None, 7, "org2"), (None, 7, "org1")], [{"b": 7}],
                 id="null in a text key", marks=SQLITE),
    pytest.param((), [(1, 7, "org2"), (1, 7, "ORG2")], [{"a": 1}], id="case, stored second"),
    pytest.param((), [(1, 7, "ORG2"), (1, 7, "org2")], [{"a": 1}], id="case, stored first"),
    pytest.param((), [(1, 7, "org2"), (1, 7, "org2 ")], [{"a": 1}], id="trailing space"),
    pytest.param((), [(1, 7, "org2 "), (1, 7, "org2")], [{"a": 1}],
                 id="trailing space, stored first"),
]


@pytest.mark.parametrize("key, rows, delete", FOREIGN_ROW_BESIDE)
def test_a_link_delete_that_would_touch_a_hidden_row_is_refused(tessaly, sample, carol, key,
                                                                rows, delete):
    db = sample.db
    build_marks(db, sample.roles, key)
    db.add_many("marks", [{"a": a, "b": b, "orgId": org} for a, b, org in rows])
    before = marks_of(db)
    body, status = tessaly.relation_update(carol, "mark", None, delete)
    assert status == 403, body
    assert marks_of(db) == before


def test_rows_stored_alike_pass_alike(tessaly, sample, carol):
    """Twins without a key are the same row to every condition."""
    db = sample.db
    build_marks(db, sample.roles, ())
    db.add_many("marks", [{"a": 1, "b": 7, "orgId": "org2"}] * 2 + [{"a": 2, "b": 7,
                                                                     "orgId": "org1"}])
    assert tessaly.relation_update(carol, "mark", None, [{"a": 1}]) == ({"message": "success"},
                                                                         200)
    assert marks_of(db) == [("2", 7, "org1")]


@pytest.mark.parametrize("operation", ["update", "update_many", "delete"])
@pytest.mark.parametrize("foreign", ["ORG2", "org2 "])
def test_a_record_write_that_would_touch_a_hidden_row_is_refused(tessaly, sample, carol,
                                                                 operation, foreign):
    """Records of a table without a primary key whose id is shared by a row of
    carol's organisation and one that her rule tells apart from it."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("notes", md, sa.Column("id", sa.Integer), sa.Column("body", sa.String(10)),
             sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    db.add_many("notes", [{"id": 5, "body": "b", "orgId": "org2"},
                          {"id": 5, "body": "b", "orgId": foreign}])
    builders.add_column_model(db, "note", "notes", ("id", "body", "orgId"), alias="m",
                              displayName="Notes")
    builders.grant_funcs(db, sample.roles["regional"], "note", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], "notes", cond=RULE[db.dialect_name])
    before = db.query("select * from notes")
    argument = {"update": {"id": 5, "body": "x"}, "update_many": [{"id": 5, "body": "x"}],
                "delete": 5}[operation]
    assert getattr(tessaly, operation)(carol, "note", argument)[1] == 403
    assert db.query("select * from notes") == before


# Tables whose rows carol's rule tells apart by what `select *` does not
# show as stored: (DDL of the columns after `id`, rule, stored rows).
UNSEEN = {
    "invisible": ("`orgId` varchar(20) invisible", "m.orgId = $user.orgId",
                  [(1, "org2"), (1, "org1")]),
    "float": ("score float, `orgId` varchar(20)", "m.orgId = $user.orgId and m.score <= 1",
              [(1, 1.0000001, "org2"), (1, 1.0, "org2")]),
}


@pytest.mark.parametrize("order", [True, False], ids=["stored first", "stored second"])
@pytest.mark.parametrize("kind", [pytest.param("invisible", marks=pytest.mark.mariadb_only),
                                  "float"])
def test_a_write_that_would_touch_a_row_read_alike_but_stored_otherwise_is_refused(
        tessaly, sample, carol, kind, order):
    """Model "mark" over marks(id, <UNSEEN columns>), alias "m", without a
    primary key, two rows sharing the id 1; carol may do everything under the
    rule of `kind`."""
    db = sample.db
    columns, rule, rows = UNSEEN[kind]
    if db.dialect_name == "sqlite":
        columns = columns.replace("`", "").replace(" invisible", "")
    db.execute("create table marks (id int, %s)" % columns)
    db.reflect()
    names = [c.name for c in db.tables["marks"].c]
    db.add_many("marks", [dict(zip(names, row)) for row in (rows if order else rows[::-1])])
    builders.add_column_model(db, "mark", "marks", names, alias="m")
    builders.grant_funcs(db, sample.roles["regional"], "mark", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], "marks", cond=rule)

    def marks():
        every = ", ".join(map(db.escape, names))
        return sorted(tuple(r.values()) for r in db.query("select %s from marks" % every))

    before = marks()
    assert tessaly.relation_update(carol, "mark", None, [{"id": 1}])[1] == 403
    assert tessaly.delete(carol, "mark", 1)[1] == 403
    assert tessaly.update(carol, "mark", {"id": 1, "orgId": "org2"})[1] == 403
    assert tessaly.update_many(carol, "mark", [{"id": 1, "orgId": "org2"}])[1] == 403
    assert marks() == before


# (rule, join of the rule): SQLite's rowid tells the first of two twins from
# the second, a join of two tags of org2 finds each twin twice.
TWINS_TOLD_APART = [
    pytest.param("m.orgId = $user.orgId and m.rowid = 1", None, id="rowid"),
    pytest.param("m.orgId = $user.orgId and m.rowid = 1",
                 "left join tags g on g.orgId = m.orgId", id="rowid, twins found twice"),
    pytest.param("m.orgId = $user.orgId", "left join tags g on g.orgId = m.orgId",
                 id="twins found twice"),
]


@pytest.mark.sqlite_only
@pytest.mark.parametrize("rule, join", TWINS_TOLD_APART)
def test_rows_read_alike_pass_only_when_each_is_found_once(tessaly, sample, carol, rule, join):
    """k rows that read alike need k rows of the guarded read, and no join
    that multiplies them: one twin found twice is not two, so a write over
    twins that a join multiplies is refused even where both would pass."""
    db = sample.db
    builders.create_table(db, "tags", {"orgId": "str"})
    db.add_many("tags", [{"orgId": "org2"}] * 2)
    build_marks(db, sample.roles, (), rule, join)
    db.add_many("marks", [{"a": 1, "b": 7, "orgId": "org2"}] * 2)
    assert tessaly.relation_update(carol, "mark", None, [{"a": 1}])[1] == 403
    assert marks_of(db) == [("1", 7, "org2")] * 2
