"""Records and links keyed by text, written and read with numbers as keys.

MariaDB compares a text column with a number as numbers, so the id 0 would
find "c0ffee" and "x1" as well as "0", and 7 would find "7abc". A number
meets a text key as SQLite compares it, as the text SQLite writes for it:
every database finds the same rows and gives the same answers."""

import pytest
import sqlalchemy as sa

import builders

DOC_IDS = ["5b2f-aa", "c0ffee", "x1", "0", "7", "7abc"]
ORG2_DOCS = {"0", "7"}  # the others are of org1


@pytest.fixture
def docs(sample, carol):
    """Model "doc" over docs(id varchar primary key, title, orgId), alias "d";
    link model "doc_tag" over doc_tags(id, docId varchar, tagId), one link
    (doc, 1) per document. alice may do everything on both, under no
    row-level condition; carol on "doc" only the rows of org2."""
    db = sample.db
    md = sa.MetaData()
    sa.Table("docs", md, sa.Column("id", sa.String(20), primary_key=True),
             sa.Column("title", sa.String(20)), sa.Column("orgId", sa.String(10)))
    sa.Table("doc_tags", md, sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("docId", sa.String(20)), sa.Column("tagId", sa.Integer))
    md.create_all(db.engine)
    db.reflect()
    db.add_many("docs", [{"id": id, "title": "t", "orgId": "org2" if id in ORG2_DOCS else "org1"}
                         for id in DOC_IDS])
    db.add_many("doc_tags", [{"docId": id, "tagId": 1} for id in DOC_IDS])
    builders.add_column_model(db, "doc", "docs", ("id", "title", "orgId"), alias="d",
                              displayName="Docs")
    builders.add_column_model(db, "doc_tag", "doc_tags", ("id", "docId", "tagId"),
                              displayName="Doc tags")
    for model in ("doc", "doc_tag"):
        builders.grant_funcs(db, sample.roles["manager"], model, "model", builders.ALL_OPS)
    builders.grant_funcs(db, sample.roles["regional"], "doc", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], "docs", cond="d.orgId = $user.orgId")
    return db


def titles(db):
    return {r["id"]: r["title"] for r in db.query("select id, title from docs")}


def refused(user):
    """The answer to a write that finds nothing: 403 under row-level conditions."""
    return 403 if user == "carol" else 404


# (operation, argument, the documents it writes; none: refused)
WRITES = [
    ("delete", 0, {"0"}), ("delete", False, {"0"}), ("delete", 7, {"7"}),
    ("delete", 7.0, None), ("delete", 5, None),
    ("update", {"id": 0, "title": "new"}, {"0"}), ("update", {"id": 7, "title": "new"}, {"7"}),
    ("update", {"id": 5, "title": "new"}, None),
    ("update_many", [{"id": 0, "title": "new"}, {"id": 7, "title": "new"}], {"0", "7"}),
    ("update_many", [{"id": 7, "title": "new"}, {"id": 5, "title": "new"}], None),
]


@pytest.mark.parametrize("user", ["alice", "carol"])
@pytest.mark.parametrize("operation, argument, written", WRITES)
def test_a_number_writes_only_the_text_it_reads_as(tessaly, sample, carol, docs, user, operation,
                                                   argument, written):
    acting = sample.alice if user == "alice" else carol
    before = titles(docs)
    body, status = getattr(tessaly, operation)(acting, "doc", argument)
    after = titles(docs)
    if written is None:
        assert status == refused(user) and after == before
        return
    assert status == 200, body
    if operation == "delete":
        assert body["id"] in written and set(before) - set(after) == written
    else:
        assert {id for id in after if after[id] != before.get(id)} == written
        assert set(after) == set(before)


@pytest.mark.parametrize("id, found", [(0, "0"), (False, "0"), (7, "7"), (5, None), (7.0, None),
                                       (float("nan"), None)])
def test_a_number_reads_only_the_text_it_reads_as(tessaly, sample, docs, id, found):
    row, status = tessaly.query_one(sample.alice, "doc", id)
    assert status == 200 and (row["id"] if row else None) == found


def test_links_by_a_number_touch_only_the_text_it_reads_as(tessaly, sample, docs):
    def links():
        return sorted((r["docId"], r["tagId"]) for r in docs.query("select * from doc_tags"))

    before = links()
    assert tessaly.relation_update(sample.alice, "doc_tag", None, [{"docId": 0}])[1] == 200
    assert sorted(set(before) - set(links())) == [("0", 1)]
    # A link that exists is not added again; a new one is stored as text.
    add = [{"docId": 7, "tagId": 1}, {"docId": 0, "tagId": 2}]
    assert tessaly.relation_update(sample.alice, "doc_tag", add, None)[1] == 200
    assert sorted(set(links()) - set(before)) == [("0", 2)]
    assert len(links()) == len(before)
