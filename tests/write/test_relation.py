"""Relations: link rows read through search, added and deleted in the link
table, end to end."""

import pytest
import sqlalchemy as sa

import builders
from security.recording import Recorder
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict

NOT_A_COLUMN = "each link row must be a mapping of at least one column of the link table"


@pytest.fixture
def tags(sample, carol):
    """Link model "order_tag" over order_tags(id, orderId, tagId, orgId,
    updatedBy, secret), alias "ot"; updatedBy is filled on update, secret is
    no property's column. alice may query,
    add and delete links; carol too, but sees only the links of org2 (the
    same rule under the model name for search and under the table name for
    deletes); bob may only query; dora (id 5) may only add.
    Links: (1, 1, org1), (1, 2, org1), (2, 1, org2), (3, 3, org1)."""
    db = sample.db
    builders.create_table(db, "order_tags", {"orderId": "int", "tagId": "int", "orgId": "str",
                                             "updatedBy": "int", "secret": "str"})
    builders.add_model(db, "order_tag", "order_tags", alias="ot", displayName="Order tags")
    for name in ("id", "orderId", "tagId", "orgId"):
        builders.add_prop(db, "order_tag", name, "order_tags", name)
    builders.add_prop(db, "order_tag", "updatedBy", "order_tags", "updatedBy",
                      updateUserEnabled=1)
    roles = sample.roles
    builders.grant_funcs(db, roles["manager"], "order_tag", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled"])
    builders.grant_funcs(db, roles["regional"], "order_tag", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled"])
    builders.grant_funcs(db, roles["clerk"], "order_tag", "model", ["queryEnabled"])
    for name in ("order_tag", "order_tags"):
        builders.grant_data(db, roles["regional"], name, cond="ot.orgId = $user.orgId")
    tagger = builders.add_role(db, "tagger")
    builders.add_user_role(db, 5, tagger)
    builders.grant_funcs(db, tagger, "order_tag", "model", ["createEnabled"])
    db.add_many("order_tags", [{"orderId": o, "tagId": t, "orgId": org}
                               for o, t, org in [(1, 1, "org1"), (1, 2, "org1"), (2, 1, "org2"),
                                                 (3, 3, "org1")]])
    return "order_tag"


def links(db):
    return [(r["orderId"], r["tagId"], r["orgId"], r["updatedBy"])
            for r in db.query("select * from order_tags order by id")]


INITIAL = [(1, 1, "org1", None), (1, 2, "org1", None), (2, 1, "org2", None),
           (3, 3, "org1", None)]
DORA = Dict(id=5, orgId="org1")


# ---- relation ---------------------------------------------------------------

def test_relation_reads_every_matching_link(tessaly, sample, tags):
    sample.db.add_many("order_tags", [{"orderId": 7, "tagId": i, "orgId": "org1"}
                                      for i in range(1005)])
    rows, status = tessaly.relation(sample.alice, tags, "orderId", [7], "tagId",
                                    list(range(2000)))
    assert status == 200 and len(rows) == 1005
    assert sorted(r["tagId"] for r in rows) == list(range(1005))
    rows, _ = tessaly.relation(sample.alice, tags, "orderId", [1, 2, 3], "tagId", [1, 3])
    assert sorted((r["orderId"], r["tagId"]) for r in rows) == [(1, 1), (2, 1), (3, 3)]


def test_relation_applies_the_row_level_conditions_of_search(tessaly, carol, tags):
    rows, status = tessaly.relation(carol, tags, "orderId", [1, 2], "tagId", [1, 2])
    assert status == 200 and [(r["orderId"], r["orgId"]) for r in rows] == [(2, "org2")]


@pytest.mark.parametrize("user, model, from_key, to_key, reply", [
    (Dict(id=9, orgId="x"), "order_tag", "no such", "tagId",
     ({"message": "无权限查询: Order tags"}, 403)),
    ("alice", "nope", "orderId", "tagId", ({"message": "nope不存在"}, 404)),
    ("alice", "order_tag", "orderId) or (1=1", "tagId",
     ({"from_key": "orderId) or (1=1 is not a column of the link table"}, 400)),
    ("alice", "order_tag", "orderId", None, ({"to_key": "None is not a column of the link table"},
                                             400)),
    ("alice", "order_tag", "customerId", 7,
     ({"from_key": "customerId is not a column of the link table",
       "to_key": "7 is not a column of the link table"}, 400)),
])
def test_relation_refusals(tessaly, sample, tags, user, model, from_key, to_key, reply):
    user = getattr(sample, user) if isinstance(user, str) else user
    assert tessaly.relation(user, model, from_key, [1], to_key, [1]) == reply


def test_relation_matches_only_columns_of_properties_the_user_sees(sample, tags):
    """tagId is hidden from bob and secret is no property's column: matching
    them would tell their values by the rows found, so nothing is read."""
    db = sample.db
    builders.hide_prop(db, sample.roles["clerk"], tags, "tagId")
    recorder = Recorder(db)
    tessaly = Tessaly(recorder)
    for user, from_key, to_key, field in [(sample.bob, "tagId", "orderId", "from_key"),
                                          (sample.alice, "orderId", "secret", "to_key")]:
        name = from_key if field == "from_key" else to_key
        assert tessaly.relation(user, tags, from_key, [1], to_key, [1]) == (
            {field: name + " is not a column of the link table"}, 400)
    assert not [sql for sql in recorder.statements if "order_tags" in sql]

    # A property bob sees that maps to tagId too makes the column his to match.
    builders.add_prop(db, tags, "tag", "ot", "tagId")
    tessaly.clear_cache()
    rows, status = tessaly.relation(sample.bob, tags, "tagId", [1], "orderId", [1, 2])
    assert status == 200 and sorted((r["orderId"], r["tag"]) for r in rows) == [(1, 1), (2, 1)]


def test_relation_over_a_model_without_a_link_table(tessaly, sample):
    builders.add_model(sample.db, "ghost_tag", "no_such_table", displayName="Ghost")
    builders.grant_funcs(sample.db, sample.roles["manager"], "ghost_tag", "model",
                         ["queryEnabled", "createEnabled"])
    assert tessaly.relation(sample.alice, "ghost_tag", "a", [1], "b", [1])[1] == 400
    assert tessaly.relation_update(sample.alice, "ghost_tag", [{"a": 1}]) == (
        {"message": "关联表ghost_tag不存在"}, 404)


# ---- relation_update ---------------------------------------------------------

def test_adds_complete_rows_and_skip_existing_links(tessaly, sample, tags):
    add = [{"orderId": 1, "tagId": 1}, {"orderId": 4, "tagId": 2, "orgId": "org1"},
           {"orderId": 4, "tagId": 2, "orgId": "org1"}]
    assert tessaly.relation_update(sample.alice, tags, add) == ({"message": "success"}, 200)
    # The link is found by the caller's own keys, not by the updater that
    # completion added to them.
    assert links(sample.db) == INITIAL + [(4, 2, "org1", 1)]
    assert all(row["updatedBy"] == 1 for row in add)


def test_none_is_compared_as_null(tessaly, sample, tags):
    for _ in range(2):
        tessaly.relation_update(sample.alice, tags, [{"orderId": 5, "tagId": None}])
    assert links(sample.db) == INITIAL + [(5, None, None, 1)]
    assert tessaly.relation_update(sample.alice, tags, None, [{"orderId": 5, "tagId": None}])[
        1] == 200
    assert links(sample.db) == INITIAL


def test_deletes(tessaly, sample, tags):
    assert tessaly.relation_update(sample.alice, tags, [{"orderId": 9, "tagId": 9}],
                                   [{"orderId": 1}, {"tagId": 9}, {"tagId": 42}]) == (
        {"message": "success"}, 200)
    assert links(sample.db) == INITIAL[2:]


@pytest.mark.parametrize("add, delete, reply", [
    ([{"orderId": 6, "tagId": 1}, {"orderId": 6, "tagName": "x"}], None,
     ({"add_data": NOT_A_COLUMN}, 400)),
    ([{"orderId": 6, "tagId": 1}], [{}], ({"del_data": NOT_A_COLUMN}, 400)),
    ([{"orderId": 6, "tagId": 1}], {"orderId": 1}, ({"del_data": NOT_A_COLUMN}, 400)),
    ([["orderId", 6]], None, ({"add_data": NOT_A_COLUMN}, 400)),
    ([{"orderId": 6, "orderId = 1 or 1": 1}], None, ({"add_data": NOT_A_COLUMN}, 400)),
])
def test_bad_link_rows_refuse_the_call(tessaly, sample, tags, add, delete, reply):
    assert tessaly.relation_update(sample.alice, tags, add, delete) == reply
    assert links(sample.db) == INITIAL


@pytest.mark.parametrize("user, add, delete, reply", [
    ("bob", [{"tagId": 1}], None, ({"message": "无权限增加: Order tags"}, 403)),
    ("bob", None, [{"tagId": 1}], ({"message": "无权限删除: Order tags"}, 403)),
    ("bob", [{"tagId": 1}], [{"tagId": 1}], ({"message": "无权限增加: Order tags"}, 403)),
    ("dora", [{"tagId": 1}], [{"tagId": 1}], ({"message": "无权限删除: Order tags"}, 403)),
    # Permission refusals come before the key tests.
    ("bob", [{"no such": 1}], None, ({"message": "无权限增加: Order tags"}, 403)),
    ("alice", [{"tagId": 5}], None, None),
    ("dora", [{"orderId": 8}], [], None),
    ("bob", [], None, None),
])
def test_operation_permissions(tessaly, sample, tags, user, add, delete, reply):
    user = DORA if user == "dora" else getattr(sample, user)
    found = tessaly.relation_update(user, tags, add, delete)
    if reply is None:
        assert found == ({"message": "success"}, 200)
        assert len(links(sample.db)) == len(INITIAL) + len(add or [])
    else:
        assert found == reply and links(sample.db) == INITIAL


def test_unknown_link_model(tessaly, sample, tags):
    assert tessaly.relation_update(sample.alice, "nope") == (
        {"message": "业务模型（nope）不存在"}, 404)


@pytest.mark.parametrize("delete, reply", [
    ([{"orderId": 1, "tagId": 1}],
     ({"message": "无数据权限删除: Order tags, {'orderId': 1, 'tagId': 1}"}, 403)),
    # One visible and one hidden link match.
    ([{"tagId": 1}], ({"message": "无数据权限删除: Order tags, {'tagId': 1}"}, 403)),
    ([{"orderId": 2, "tagId": 1}, {"tagId": 42}], ({"message": "success"}, 200)),
])
def test_deletes_of_hidden_links_are_refused(tessaly, sample, carol, tags, delete, reply):
    assert tessaly.relation_update(carol, tags, [{"orderId": 8, "tagId": 8, "orgId": "org2"}],
                                   delete) == reply
    if reply[1] == 200:
        assert links(sample.db) == [INITIAL[0], INITIAL[1], INITIAL[3], (8, 8, "org2", 3)]
    else:
        assert links(sample.db) == INITIAL


@pytest.mark.parametrize("add, hidden", [
    # A link the user could not see once stored: another organisation's.
    ([{"orderId": 8, "tagId": 8, "orgId": "org1"}], 0),
    # One visible and one hidden: neither is written.
    ([{"orderId": 8, "tagId": 8, "orgId": "org2"}, {"orderId": 9, "tagId": 9}], 1),
    # A link that exists already and is hidden from the user.
    ([{"orderId": 1, "tagId": 1}], 0),
])
def test_adds_of_links_the_user_cannot_see_are_refused(tessaly, sample, carol, tags, add,
                                                       hidden):
    expected = "无数据权限增加: Order tags, %s" % dict(add[hidden], updatedBy=carol.id)
    assert tessaly.relation_update(carol, tags, add, [{"orderId": 2, "tagId": 1}]) == (
        {"message": expected}, 403)
    assert links(sample.db) == INITIAL


def test_link_writers_skip_rows_that_name_no_column(tessaly, sample, tags):
    db = sample.db
    table = db.tables["order_tags"]
    info = tessaly.model_info(tags, sample.alice)
    with db.session() as s:
        tessaly._update_rel(s, sample.alice, [{"bad": 1}, {"orderId": 9, "tagId": 9}], table,
                            info)
        tessaly._del_rel(s, [{"orderId": 1, "bad": 1}, {"orderId": 3}], table)
    assert links(db) == INITIAL[:3] + [(9, 9, None, 1)]


@pytest.fixture
def pairs(sample, carol):
    """Link model "order_pair" over order_pairs, keyed by (orderId, tagId)
    and without an id column, alias "op"; carol may query, add and delete
    the links of org2 only (the rule under the table name). Links: (1, 1,
    org1), (2, 1, org2)."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("order_pairs", md,
             sa.Column("orderId", sa.Integer, primary_key=True, autoincrement=False),
             sa.Column("tagId", sa.Integer, primary_key=True, autoincrement=False),
             sa.Column("orgId", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    builders.add_column_model(db, "order_pair", "order_pairs", ("orderId", "tagId", "orgId"),
                              alias="op", displayName="Pairs")
    builders.grant_funcs(db, sample.roles["regional"], "order_pair", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled"])
    builders.grant_data(db, sample.roles["regional"], "order_pairs", cond="op.orgId = $user.orgId")
    db.add_many("order_pairs", [{"orderId": 1, "tagId": 1, "orgId": "org1"},
                                {"orderId": 2, "tagId": 1, "orgId": "org2"}])
    return "order_pair"


def pairs_of(db):
    return sorted((r["orderId"], r["tagId"], r["orgId"])
                  for r in db.query("select * from order_pairs"))


@pytest.mark.parametrize("add, delete, reply", [
    (None, [{"orderId": 1, "tagId": 1}],
     ({"message": "无数据权限删除: Pairs, {'orderId': 1, 'tagId': 1}"}, 403)),
    (None, [{"tagId": 1}], ({"message": "无数据权限删除: Pairs, {'tagId': 1}"}, 403)),
    ([{"orderId": 3, "tagId": 1, "orgId": "org1"}], None,
     ({"message": "无数据权限增加: Pairs, {'orderId': 3, 'tagId': 1, 'orgId': 'org1'}"}, 403)),
    ([{"orderId": 3, "tagId": 2, "orgId": "org2"}], [{"orderId": 2}], ({"message": "success"}, 200)),
])
def test_links_without_an_id_column_under_row_level_conditions(tessaly, sample, carol, pairs,
                                                               add, delete, reply):
    before = pairs_of(sample.db)
    assert tessaly.relation_update(carol, pairs, add, delete) == reply
    if reply[1] == 200:
        assert pairs_of(sample.db) == [(1, 1, "org1"), (3, 2, "org2")]
    else:
        assert pairs_of(sample.db) == before
