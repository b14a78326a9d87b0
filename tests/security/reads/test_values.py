"""Hostile values through search, search_one and query_one: every value is
bound, finds what it literally says, and leaves the statement unchanged."""

import sqlite3

import pytest

from security.sqlcheck import assert_alike, recorded
from velmora.db.db import Dict

# Values that would change a statement that wrote them into its text, and
# characters that a conversion between Python and C++ could cut or mangle.
PAYLOADS = [
    "x' or '1'='1", "1; drop table orders", "\") or 1=1 --", "*/ or /*", "\\'", "`",
    "a\x00b", "ａｂ＇＂", "%'--", ":key", "$user.orgId", "🦊" * 3, "x" * 250,
]
LONG = "x" * 10_000
WIDEST = "\U0001F98A" * 10_000  # the longest key, in 4-byte characters: a 40,002-byte pattern


@pytest.fixture(scope="module")
def payload_ids(shared):
    """One order of alice's organisation per payload, under that orderNo."""
    db = shared.db
    ids = {}
    for payload in PAYLOADS:
        ids[payload] = db.add("orders", {"orderNo": payload, "customerId": 1, "deptId": 1,
                                         "amount": "1.00", "status": "new",
                                         "note": payload, "orgId": "org1"})["id"]
    return ids


@pytest.mark.parametrize("payload", PAYLOADS, ids=range(len(PAYLOADS)))
@pytest.mark.parametrize("op", ["eq", "in"])
def test_where_values_are_bound_and_match_literally(tessaly, recorder, shared, payload_ids,
                                                    payload, op):
    def where(value):
        return {"where": {"field": "orderNo", "op": op,
                          "value": value if op == "eq" else [value, "A-001"]}}

    (page, status), statements = recorded(recorder, tessaly.search, shared.alice, "order",
                                          where(payload))
    assert status == 200
    expected = {payload_ids[payload]} | ({1} if op == "in" else set())
    assert {row["id"] for row in page.data} == expected
    _, twin = recorded(recorder, tessaly.search, shared.alice, "order", where("plain"))
    assert_alike(shared, statements, twin)


@pytest.mark.parametrize("payload", PAYLOADS, ids=range(len(PAYLOADS)))
def test_free_text_is_bound(tessaly, recorder, shared, payload_ids, payload):
    (page, status), statements = recorded(recorder, tessaly.search, shared.alice, "order",
                                          {"key": payload, "limit": 1000})
    assert status == 200
    assert payload_ids[payload] in {row["id"] for row in page.data}
    _, twin = recorded(recorder, tessaly.search, shared.alice, "order",
                       {"key": "plain", "limit": 1000})
    assert_alike(shared, statements, twin)


@pytest.mark.parametrize("key, found", [
    # The free text is matched with LIKE, its wildcards keeping their meaning.
    ("%", "all"), ("_", "all"), ("A-00_", {1, 2, 3, 4}), ("x" * 250, "payload"),
    (LONG, set()), (WIDEST, set()), ("no such text", set()),
])
def test_free_text_wildcards_keep_their_meaning(tessaly, shared, payload_ids, key, found):
    page, status = tessaly.search(shared.alice, "order", {"key": key, "limit": 1000})
    assert status == 200
    ids = {row["id"] for row in page.data}
    if found == "all":
        assert ids == {1, 2, 3, 4} | set(payload_ids.values())
    elif found == "payload":
        assert ids == {payload_ids["x" * 250]}
    else:
        assert ids == found


@pytest.mark.parametrize("operation", ["search", "search_one", "search_all", "build_sql"])
def test_a_longer_free_text_is_refused_by_name(tessaly, recorder, shared, operation):
    call = getattr(tessaly, operation)
    for key in ["x" * 10_001, "\U0001F98A" * 10_001, "x" * 10_000_000]:
        answer, statements = recorded(recorder, call, shared.alice, "order", {"key": key})
        assert isinstance(answer, ValueError) and statements == []
        assert str(answer) == ("key: the search value holds %d characters; it may hold at "
                               "most 10000" % len(key))


def literal_match(db, sql, value):
    """What the database itself answers when `value` is bound into `sql`,
    or None when it refuses the value."""
    try:
        return {row["id"] for row in db.query(sql, v=value)}
    except Exception:
        return None


def sqlite_match(db, value):
    """What SQLite answers when the text `value` is compared with the
    integer ids of the orders: the number the whole text spells out, if any."""
    oracle = sqlite3.connect(":memory:")
    oracle.execute("create table orders (id integer)")
    oracle.executemany("insert into orders values (?)",
                       [(row["id"],) for row in db.query("select id from orders")])
    found = {id for id, in oracle.execute("select id from orders where id = ?", (value,))}
    oracle.close()
    return found


@pytest.mark.parametrize("id", ["1 or 1=1", "1; drop table orders", "1)", [1], {"id": 1},
                                None, "", -1, 10**30, 1.0, True])
def test_ids_are_bound(tessaly, recorder, shared, id):
    # A text meets the integer id as SQLite compares it on every database
    # (MariaDB would compare it by the number it begins with); any other
    # value finds what the database itself finds for it.
    if isinstance(id, str):
        expected = sqlite_match(shared.db, id)
    else:
        expected = literal_match(shared.db, "select id from orders where id = :v", id)
    answer, statements = recorded(recorder, tessaly.query_one, shared.alice, "order", id)
    if isinstance(answer, Exception):  # refused by the driver: a clean error, no row
        assert not isinstance(answer, SystemError) and expected is None
        return
    row, status = answer
    assert status == 200
    assert ({row["id"]} if row else set()) == expected
    _, twin = recorded(recorder, tessaly.query_one, shared.alice, "order", 2)
    assert_alike(shared, statements, twin)


@pytest.mark.parametrize("org", ["org2' or '1'='1", "org1%", ["org1", "org2"], {"x": 1},
                                 None, "", "$user.orgId"])
def test_context_values_are_bound_or_fail_closed(tessaly, recorder, shared, org):
    """bob's row-level condition takes his organisation from the context."""
    user = Dict(id=shared.bob.id, orgId=org, name="bob")
    for call, args in [(tessaly.search, ({"limit": 1000},)), (tessaly.query_one, (2,))]:
        try:
            body, status = call(user, "order", *args)
        except Exception as error:
            assert not isinstance(error, SystemError)
            continue
        assert status == 200
        rows = body.data if call == tessaly.search else [body] if body else []
        assert rows == []


def test_a_user_without_an_organisation_reads_nothing(tessaly, shared):
    user = Dict(id=shared.bob.id, name="bob")
    assert tessaly.search(user, "order", {})[0].data == []
    assert tessaly.query_one(user, "order", 2) == (None, 200)


@pytest.mark.parametrize("page, limit", [
    (-1, 10), (0, 10), ("0", 10), ("2", 10), ("abc", 10), (True, 10), (10**30, 10), (2.5, 10),
    (None, 10), ([], 10), (1, -1), (1, "10"), (1, True), (1, 10**30), (1, "abc"), (1, 2.5),
    (1, None), (1, 0), (1, "-5"), (1, [10]), (1, float("inf")), (1, float("nan")),
])
def test_paging_is_converted_or_refused(tessaly, shared, payload_ids, page, limit):
    args = {"page": page, "limit": limit}
    try:
        found, status = tessaly.search(shared.alice, "order", args)
    except (ValueError, TypeError, OverflowError):
        return
    assert status == 200
    # A limit above 1000 reads a page of 1000.
    assert 0 <= found.limit <= (1000 if limit == 10**30 else 10)
    assert len(found.data) <= found.limit


@pytest.mark.parametrize("model", ["order\x00", "order\ud800", "ｏrder", "order" * 200_000,
                                   "_model", "orders"])
def test_odd_model_names_are_the_names_the_database_matches(tessaly, shared, model):
    """No part of a name is lost on the way: a name finds a model only when
    the database's own comparison matches it (a case- and width-insensitive
    collation may)."""
    try:
        body, status = tessaly.search(shared.alice, model, {})
    except UnicodeError:
        return
    matched = literal_match(shared.db, "select id from _model where model = :v", model)
    if status == 404:
        assert set(body) == {"message"} and not matched
    else:
        assert matched and body.data == tessaly.search(shared.alice, "order", {})[0].data


@pytest.mark.parametrize("values", [[], list(range(100_000))], ids=["empty", "100000"])
def test_in_lists_are_refused_when_empty_or_huge(tessaly, recorder, shared, values):
    tessaly.search(shared.alice, "order", {})
    recorder.take()
    with pytest.raises(ValueError):
        tessaly.search(shared.alice, "order",
                       {"where": {"field": "id", "op": "in", "value": values}})
    assert recorder.take() == []


def test_link_reads_take_empty_lists_and_refuse_huge_ones(tessaly, recorder, shared):
    answer, statements = recorded(recorder, tessaly.relation, shared.alice, "order", "orderNo",
                                  [], "status", ["new"])
    assert answer == ([], 200)
    _, twin = recorded(recorder, tessaly.relation, shared.alice, "order", "orderNo", [],
                       "status", ["paid"])
    assert_alike(shared, statements, twin)
    with pytest.raises(ValueError):
        tessaly.relation(shared.alice, "order", "orderNo", [str(i) for i in range(100_000)],
                         "status", ["new"])
