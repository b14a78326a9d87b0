"""Hostile writes: records of another organisation read, changed or deleted
by id, audit values, organisation and sequence numbers sent by the request,
links the user cannot see, exports, and what refusals tell."""

import datetime
import decimal

import openpyxl
import pytest
import sqlalchemy as sa

import builders
from hostile_values import (DisguisedDate, DisguisedDatetime, DisguisedDecimal, DisguisedFloat,
                            DisguisedStr, DisguisedTime, DisguisedTimedelta, DisguisedUuid)
from security.sqlcheck import assert_alike, recorded
from velmora.db.db import Dict

# Texts that only the records of org1 hold: no reply to carol may carry them.
FOREIGN = ["A-001", "A-003", "note of A-001", "note of A-003", "Acme", "Initech"]


def orders(db):
    return [dict(r) for r in db.query("select * from orders order by id")]


def echoes_nothing_foreign(answer):
    text = repr(answer)
    assert not [value for value in FOREIGN if value in text], text


# Each write by carol (org2, every operation, row-level rules on her
# organisation) on a record of org1, and the same write on another record of
# org1 as its twin: both refused alike, nothing changed.
FOREIGN_WRITES = [
    ("query_one", lambda t, u, id: t.query_one(u, "order", id),
     lambda reply: reply == (None, 200)),
    ("update", lambda t, u, id: t.update(u, "order", {"id": id, "note": "taken"}),
     lambda reply: reply[1] == 403),
    ("update under the primary key only",
     lambda t, u, id: t.update(u, "order", {"id": id, "amount": 0}),
     lambda reply: reply[1] == 403),
    ("update_many", lambda t, u, id: t.update_many(u, "order", [{"id": id, "note": "taken"}]),
     lambda reply: reply[1] == 403),
    ("update_many with one foreign id",
     lambda t, u, id: t.update_many(u, "order", [{"id": 2, "note": "x"}, {"id": id, "note": "y"}]),
     lambda reply: reply[1] == 403),
    ("update_many by another key",
     lambda t, u, id: t.update_many(u, "order", [{"id": 2, "orderNo": "A-001"}],
                                    keys=["orderNo"]),
     lambda reply: reply[1] == 403),
    ("delete", lambda t, u, id: t.delete(u, "order", id), lambda reply: reply[1] == 403),
]


@pytest.mark.parametrize("name, write, refused", FOREIGN_WRITES, ids=[w[0] for w in FOREIGN_WRITES])
def test_writes_by_id_on_another_organisation_are_refused(tessaly, recorder, harsh, name, write,
                                                         refused):
    before = orders(harsh.db)
    statements = []
    for id in (1, 3):
        answer, ran = recorded(recorder, write, tessaly, harsh.carol, id)
        assert not isinstance(answer, Exception) and refused(answer), answer
        echoes_nothing_foreign(answer)
        statements.append(ran)
    assert orders(harsh.db) == before
    assert_alike(harsh, *statements)


def moment(value):
    """A stored date-time (SQLite gives it back as text)."""
    return datetime.datetime.fromisoformat(value) if isinstance(value, str) else value


def created(harsh, tessaly, user, data):
    row, status = tessaly.create(user, "order", data)
    assert status == 200, row
    return dict(harsh.db.query_one("select * from orders where id = :id", id=row["id"]))


@pytest.mark.parametrize("hidden", [[], ["orgId", "createdAt", "orderNo"]])
def test_the_context_wins_over_mass_assignment(tessaly, harsh, hidden):
    db, carol = harsh.db, harsh.carol
    for name in hidden:  # hidden from carol, so her completion never sees them
        builders.hide_prop(db, harsh.roles["editor"], "order", name)
    forged = datetime.datetime(2001, 1, 1)
    before = datetime.datetime.now().replace(microsecond=0)
    row = created(harsh, tessaly, carol, {"orgId": "org1", "createdAt": forged,
                                          "orderNo": "ORD9999", "note": "n"})
    assert row["orgId"] == "org2" and moment(row["createdAt"]) >= before
    assert row["orderNo"] == "ORD0001"  # the sequence's first number, not the request's

    # An update can neither move the record nor rewrite its creation time.
    reply, status = tessaly.update(carol, "order", {"id": row["id"], "orgId": "org1",
                                                    "createdAt": forged, "note": "m"})
    assert status == 200
    stored = dict(db.query_one("select * from orders where id = :id", id=row["id"]))
    assert (stored["orgId"], stored["createdAt"], stored["note"]) == (
        "org2", row["createdAt"], "m")
    assert tessaly.update_many(carol, "order", [{"id": row["id"], "orgId": "org1"}])[1] == 200
    assert db.query_one("select * from orders where id = :id", id=row["id"])["orgId"] == "org2"


def test_replies_show_no_hidden_property(tessaly, harsh):
    """A no-change update, a delete or a create by carol, from whom `note`
    is hidden, answers the record without it."""
    db, carol = harsh.db, harsh.carol
    builders.hide_prop(db, harsh.roles["editor"], "order", "note")
    answers = [tessaly.update(carol, "order", {"id": 2}), tessaly.delete(carol, "order", 4),
               tessaly.create(carol, "order", {"amount": "1.00", "note": "note of A-004"})]
    for row, status in answers:
        assert status == 200 and "note" not in row and "note of" not in repr(row), row


@pytest.fixture
def links(harsh):
    """Link model "order_link" over order_links(orderId, tagId, orgId),
    alias "ol": carol may read, add and delete links, the links of her
    organisation only; alice every link."""
    db = harsh.db
    builders.create_table(db, "order_links", {"orderId": "int", "tagId": "int", "orgId": "str"})
    builders.add_model(db, "order_link", "order_links", alias="ol", displayName="Links")
    for name in ("id", "orderId", "tagId", "orgId"):
        builders.add_prop(db, "order_link", name, "order_links", name)
    for role in ("manager", "editor"):
        builders.grant_funcs(db, harsh.roles[role], "order_link", "model",
                             ["queryEnabled", "createEnabled", "deleteEnabled"])
    for name in ("order_link", "order_links"):
        builders.grant_data(db, harsh.roles["editor"], name, cond="ol.orgId = $user.orgId")
    db.add_many("order_links", [{"orderId": 1, "tagId": 1, "orgId": "org1"},
                                {"orderId": 2, "tagId": 1, "orgId": "org2"}])
    harsh.names |= {"order_links", "ol", "orderId", "tagId", "orgId"}
    return "order_link"


def stored_links(db):
    return [(r["orderId"], r["tagId"], r["orgId"]) for r in
            db.query("select * from order_links order by id")]


LINK_CASES = [
    ("add another organisation's link", [{"orderId": 1, "tagId": 7, "orgId": "org1"}], None),
    ("add a link that exists and is hidden", [{"orderId": 1, "tagId": 1}], None),
    ("delete a hidden link", None, [{"orderId": 1, "tagId": 1}]),
    ("delete by a key that matches a hidden link", None, [{"tagId": 1}]),
]


@pytest.mark.parametrize("name, add, delete", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_links_the_user_cannot_see_are_refused(tessaly, recorder, harsh, links, name, add,
                                               delete):
    before = stored_links(harsh.db)
    answer, statements = recorded(recorder, tessaly.relation_update, harsh.carol, links, add,
                                  delete)
    assert answer[1] == 403 and stored_links(harsh.db) == before
    echoes_nothing_foreign(answer)
    twin_add = [dict(row, orderId=3) for row in add] if add else None
    twin_delete = [dict(row, tagId=1) for row in delete] if delete else None
    _, twin = recorded(recorder, tessaly.relation_update, harsh.carol, links, twin_add,
                       twin_delete)
    assert_alike(harsh, statements, twin)
    # Reading them is no oracle either: the hidden links are simply not there.
    rows, status = tessaly.relation(harsh.carol, links, "orderId", [1, 2], "tagId", [1, 7])
    assert status == 200 and [(r["orderId"], r["orgId"]) for r in rows] == [(2, "org2")]


# A host's "no organisation": on MariaDB, where "org1" reads as the number 0,
# these would pass every rule on a text organisation.
# Nor would values whose str(), which the driver writes for a type it does not
# know, says "org1", nor NaN and infinities.
NUMERIC_ORGS = [0, 0.0, False, pytest.param(decimal.Decimal(0), marks=pytest.mark.mariadb_only),
                DisguisedFloat("nan"), DisguisedDecimal("-Infinity"),
                pytest.param(DisguisedFloat(0.0), marks=pytest.mark.mariadb_only),
                DisguisedStr("org9")]


@pytest.mark.parametrize("org", NUMERIC_ORGS)
def test_a_numeric_organisation_reaches_nothing_of_a_text_one(tessaly, harsh, links, org):
    db = harsh.db
    user = Dict(id=harsh.carol.id, orgId=org)  # carol's rights, under the rules on orgId
    before = orders(db), stored_links(db)
    page, status = tessaly.search(user, "order", {"limit": 100})
    assert (status, page.data) == (200, [])
    for name, write, refused in FOREIGN_WRITES:
        answer = write(tessaly, user, 1)
        assert refused(answer), (name, answer)
        echoes_nothing_foreign(answer)
    answer = tessaly.relation_update(user, links, None, [{"orderId": 1, "tagId": 1}])
    assert answer[1] == 403
    assert tessaly.relation(user, links, "orderId", [1, 2], "tagId", [1]) == ([], 200)
    assert (orders(db), stored_links(db)) == before

    # Sequence numbers: the organisation's own counter, never org1's.
    assert tessaly.generate_seq("order_no", harsh.alice) == "ORD0001"
    assert tessaly.generate_seq("order_no", user) == "ORD0001"
    assert tessaly.generate_seq("order_no", user) == "ORD0002"
    assert tessaly.generate_seq("order_no", harsh.alice) == "ORD0002"
    counters = {str(r["orgId"]): r["value"] for r in db.query("select * from _seq_value")}
    assert counters.pop("org1") == 2 and list(counters.values()) == [2]


# Dates, times and uuids of subclasses whose str() says "org1", alone and in
# containers: bound as the plain values they hold on MariaDB, whose driver
# would write them through str(); SQLite refuses them.
DISGUISED_ORGS = [DisguisedDate(2024, 1, 2), DisguisedDatetime(2024, 1, 2, 3), DisguisedTime(3, 4),
                  DisguisedTimedelta(days=1), DisguisedUuid(int=1), (DisguisedDate(2024, 1, 2),),
                  [DisguisedUuid(int=1)], frozenset({DisguisedTime(3, 4)})]


@pytest.mark.parametrize("org", DISGUISED_ORGS)
def test_a_disguised_organisation_reaches_nothing_of_another(tessaly, harsh, org):
    db = harsh.db
    user = Dict(id=harsh.carol.id, orgId=org)  # carol's rights, under the rules on orgId
    before = orders(db)
    calls = [(lambda: tessaly.search(user, "order", {"limit": 100}), lambda reply: reply[0].data == [])]
    calls += [(lambda write=write: write(tessaly, user, 1), refused)
              for _name, write, refused in FOREIGN_WRITES]
    for call, refused in calls:
        try:
            answer = call()
        except sa.exc.StatementError:
            assert db.dialect_name == "sqlite"
            continue
        assert refused(answer), answer
        echoes_nothing_foreign(answer)
    assert orders(db) == before


def test_export_needs_its_right_and_hides_what_the_user_cannot_see(tessaly, harsh, export_dir):
    db, bob = harsh.db, harsh.bob
    assert tessaly.export(bob, "order") == ({"message": "无权限导出: Orders"}, 403)
    builders.grant_funcs(db, harsh.roles["clerk"], "order", "model", ["exportEnabled"])
    tessaly.evict_cache("_role_acl_func")
    formula = "=HYPERLINK(\"http://x\",\"y\")"
    db.execute("update orders set " + db.escape("orderNo") + " = :f where id = 2", f=formula)
    body, status = tessaly.export(bob, "order")
    assert status == 200
    sheet = openpyxl.load_workbook(body["path"]).active
    cells = list(sheet.iter_rows())
    headers = [c.value for c in cells[0]]
    assert "note" not in headers and "orderNo" in headers
    values = [c for row in cells[1:] for c in row]
    assert not any("note of" in str(c.value) for c in values)
    assert all(c.data_type != "f" for c in values)
    assert formula in [c.value for c in values]
    # Only bob's organisation's records are exported.
    assert all("A-001" != c.value and "A-003" != c.value for c in values)


def test_a_batch_too_large_for_one_statement_is_refused_whole(tessaly, harsh):
    before = orders(harsh.db)
    batch = [{"id": 1, "note": "x"}] + [{"id": 10_000 + i} for i in range(10_000)]
    with pytest.raises(ValueError):
        tessaly.update_many(harsh.alice, "order", batch)
    assert orders(harsh.db) == before


@pytest.mark.parametrize("note", ["a\x00b", "ａ＇＂`", "x' or '1'='1", "🦊", "=1+1"])
def test_values_written_are_stored_as_given(tessaly, harsh, note):
    row = created(harsh, tessaly, harsh.alice, {"note": note})
    assert row["note"] == note
    assert tessaly.update(harsh.alice, "order", {"id": row["id"], "note": note * 2})[1] == 200
    assert harsh.db.query_one("select note from orders where id = :id",
                              id=row["id"])["note"] == note * 2
