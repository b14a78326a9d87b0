"""Batch updates of tables whose names are no plain ASCII identifiers: the
list of a batch's ids, named after its table, is bound under names of the
handle's own making, and the batch is written, or refused whole under a rule."""

import pytest
import sqlalchemy as sa

import builders

NAMES = ["2024_docs", "订单", "docs 2", "ÄÖ"]


@pytest.mark.parametrize("key", [sa.Integer, sa.String(10)], ids=["integer", "text"])
@pytest.mark.parametrize("table", NAMES)
def test_a_batch_is_written_whatever_its_table_is_named(tessaly, sample, carol, table, key):
    """Model "doc" over <table>(id, title, orgId), alias "d", ids 1 to 3, the
    first of org1; carol may update the rows of org2."""
    db = sample.db
    md = sa.MetaData()
    sa.Table(table, md, sa.Column("id", key, primary_key=True, autoincrement=False),
             sa.Column("title", sa.String(10)), sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    ids = [1, 2, 3] if key is sa.Integer else ["1", "2", "3"]
    db.add_many(table, [{"id": id, "title": "t", "orgId": "org1" if n == 0 else "org2"}
                        for n, id in enumerate(ids)])
    builders.add_column_model(db, "doc", table, ("id", "title", "orgId"), alias="d")
    builders.grant_funcs(db, sample.roles["manager"], "doc", "model", builders.ALL_OPS)
    builders.grant_funcs(db, sample.roles["regional"], "doc", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], table, cond="d.orgId = $user.orgId")

    def titles():
        return [r["title"] for r in db.query("select title from %s order by id" % db.escape(table))]

    assert tessaly.update_many(sample.alice, "doc", [{"id": ids[0], "title": "a"}])[1] == 200
    assert tessaly.update_many(carol, "doc", [{"id": id, "title": "c"} for id in ids[1:]])[1] == 200
    assert titles() == ["a", "c", "c"]
    batch = [{"id": id, "title": "x"} for id in ids]
    assert tessaly.update_many(carol, "doc", batch)[1] == 403
    assert tessaly.update_many(sample.alice, "doc", batch + [{"id": ids[0] * 4}])[1] == 404
    assert titles() == ["a", "c", "c"]
