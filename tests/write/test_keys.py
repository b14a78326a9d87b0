"""Primary-key conditions of one row and of a batch."""

import pytest
import sqlalchemy as sa

from velmora.db._tessaly import Tessaly


@pytest.fixture
def t(db):
    return Tessaly(db)


@pytest.fixture
def tables(db):
    md = sa.MetaData()
    sa.Table("pairs", md, sa.Column("code", sa.String(10), primary_key=True),
             sa.Column("version", sa.Integer, primary_key=True), sa.Column("id", sa.Integer))
    sa.Table("loose", md, sa.Column("id", sa.Integer), sa.Column("v", sa.Integer))
    sa.Table("plain", md, sa.Column("id", sa.Integer, primary_key=True))
    md.create_all(db.engine)
    db.reflect()
    return db.tables


@pytest.mark.parametrize("table, data, conds, params, error", [
    ("pairs", {"code": "a", "version": 2}, ["{pairs}.{code}=:code", "{pairs}.{version}=:version"],
     {"code": "a", "version": 2}, {}),
    ("pairs", {"version": 2, "id": 1}, ["{pairs}.{version}=:version"], {"version": 2},
     {"code": "code is required"}),
    ("pairs", {"code": None, "version": None}, ["{pairs}.{code}=:code",
                                                "{pairs}.{version}=:version"],
     {"code": None, "version": None}, {}),
    ("loose", {"id": 1}, [], {}, {}),
    ("plain", {"id": 7, "x": 1}, ["{plain}.{id}=:id"], {"id": 7}, {}),
    ("plain", {}, [], {}, {"id": "id is required"}),
])
def test_one_row(t, db, tables, table, data, conds, params, error):
    names = {n: db.escape(n) for n in ("pairs", "plain", "code", "version", "id")}
    assert t.primary_key_cond(data, tables[table]) == (
        [c.format(**names) for c in conds], params, error)


class Rows(list):
    """A batch that records which rows were read."""

    def __init__(self, rows):
        super().__init__(rows)
        self.read = []

    def __iter__(self):
        for n, row in enumerate(list.__iter__(self)):
            self.read.append(n)
            yield row


def test_batch(t, db, tables):
    in_list, values = db.in_clause("pairs_ids", [1, None])
    assert t.primary_key_cond_list([{"id": 1, "code": "x"}, {"id": None}], tables["pairs"]) == (
        [db.escape("pairs") + ".id in " + in_list], values, {})

    rows = Rows([{"id": 1}, {"id": 2}, {"v": 3}, {"id": 4}, {"id": 5}])
    conds, params, error = t.primary_key_cond_list(rows, tables["loose"])
    assert error == {"id": "id is required"} and rows.read == [0, 1, 2]
    assert params == db.in_clause("loose_ids", [1, 2])[1]

    empty_list, empty_values = db.in_clause("plain_ids", [])
    assert t.primary_key_cond_list([], tables["plain"]) == (
        [db.escape("plain") + ".id in " + empty_list], empty_values, {})
