"""A request's key values and the context variables of the row-level
conditions never compete for one bind name: under `$user.id`, bound as
`user_id`, a key column `user_id` gets a name of its own, and each side
keeps its value (MariaDB binds carol's id as the text "3", the key binds 3;
on SQLite a key "3" meets the id 3)."""

import pytest
import sqlalchemy as sa

import builders
from velmora.db.db import Dict


@pytest.fixture
def user_links(sample, carol):
    """Link model "user_link" over user_links(id, user_id, itemId), alias
    "ul": carol may add and delete her own links. Links (3, 1), (4, 1)."""
    db = sample.db
    builders.create_table(db, "user_links", {"user_id": "int", "itemId": "int"})
    builders.add_column_model(db, "user_link", "user_links", ("id", "user_id", "itemId"),
                              alias="ul", displayName="Links")
    builders.grant_funcs(db, sample.roles["regional"], "user_link", "model",
                         ["queryEnabled", "createEnabled", "deleteEnabled"])
    builders.grant_data(db, sample.roles["regional"], "user_links", cond="ul.user_id = $user.id")
    db.add_many("user_links", [{"user_id": 3, "itemId": 1}, {"user_id": 4, "itemId": 1}])
    return db


def links(db):
    return sorted((r["user_id"], r["itemId"]) for r in db.query("select * from user_links"))


@pytest.mark.parametrize("add, delete, status, after", [
    ([{"user_id": 3, "itemId": 2}], None, 200, [(3, 1), (3, 2), (4, 1)]),
    ([{"user_id": "3", "itemId": 2}], None, 200, [(3, 1), (3, 2), (4, 1)]),
    (None, [{"user_id": 3, "itemId": 1}], 200, [(4, 1)]),
    (None, [{"user_id": "3"}], 200, [(4, 1)]),
    ([{"user_id": 4, "itemId": 2}], None, 403, [(3, 1), (4, 1)]),
    (None, [{"user_id": 4, "itemId": 1}], 403, [(3, 1), (4, 1)]),
    (None, [{"itemId": 1}], 403, [(3, 1), (4, 1)]),
])
def test_links_keyed_like_a_context_variable(tessaly, carol, user_links, add, delete, status,
                                             after):
    assert tessaly.relation_update(carol, "user_link", add, delete)[1] == status
    assert links(user_links) == after


def test_records_keyed_like_a_context_variable(tessaly, sample, carol):
    """Model "profile" over profiles, whose primary key is user_id, alias "p";
    carol may update her own profile."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("profiles", md, sa.Column("user_id", sa.Integer, primary_key=True,
                                       autoincrement=False),
             sa.Column("id", sa.Integer), sa.Column("note", sa.String(10)))
    md.create_all(db.engine)
    db.reflect()
    db.add_many("profiles", [{"user_id": 3, "id": 1, "note": "a"},
                             {"user_id": 4, "id": 2, "note": "b"}])
    builders.add_column_model(db, "profile", "profiles", ("user_id", "id", "note"), alias="p",
                              displayName="Profiles")
    builders.grant_funcs(db, sample.roles["regional"], "profile", "model", ["updateEnabled"])
    builders.grant_data(db, sample.roles["regional"], "profiles", cond="p.user_id = $user.id")
    assert tessaly.update(carol, "profile", {"user_id": 3, "id": 1, "note": "x"})[1] == 200
    assert tessaly.update(carol, "profile", {"user_id": 4, "id": 2, "note": "x"})[1] == 403
    assert [r["note"] for r in db.query("select note from profiles order by id")] == ["x", "b"]


def test_batches_whose_id_list_is_named_like_a_context_variable(tessaly, sample):
    """The ids of a batch over the table "user" are listed as user_ids_0, ...;
    dora's rule binds $user.ids_0 under the same name."""
    db = sample.db
    builders.create_table(db, "user", {"note": "str"})
    db.add_many("user", [{"note": "a"}, {"note": "b"}])
    builders.add_column_model(db, "person", "user", ("id", "note"), alias="u")
    role = builders.add_role(db, "listed")
    builders.add_user_role(db, 8, role)
    builders.grant_funcs(db, role, "person", "model", ["updateEnabled"])
    builders.grant_data(db, role, "user", cond="u.id = $user.ids_0")
    dora = Dict(id=8, orgId="org1", ids_0=1)
    assert tessaly.update_many(dora, "person", [{"id": 1, "note": "x"}])[1] == 200
    assert tessaly.update_many(dora, "person", [{"id": 2, "note": "x"}])[1] == 403
    assert [r["note"] for r in db.query("select note from %s order by id" % db.escape("user"))] \
        == ["x", "b"]
