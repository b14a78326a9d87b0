"""search_one, search, search_all and _limit: permission, compilation and one
read of the handle, with the page keywords in the handle's order."""

import pytest

import builders
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict


def ids(rows):
    return sorted(row["id"] for row in rows)


# ---- main path ------------------------------------------------------------------

def test_search_pages_the_users_rows(tessaly, handle, sample):
    page, status = tessaly.search(sample.alice, "order", {"limit": 3, "doCount": 1})
    assert status == 200
    assert [row["id"] for row in page.data] == [4, 3, 2]  # the default order, id desc
    assert page.total == 4 and page.limit == 3
    assert page.data[0]["note"] == "note of A-004"

    page, status = tessaly.search(sample.bob, "order", {"page": 2, "limit": 1})
    assert status == 200 and [row["id"] for row in page.data] == [2]
    # bob's row-level condition and hidden property
    assert "note" not in page.data[0]
    _, names, keywords = handle.of("query_page")[-1]
    assert names == ["page", "limit", "do_count", "user_orgId", "session"]
    assert keywords == {"page": 2, "limit": 1, "do_count": None, "user_orgId": "org2",
                        "session": None}


@pytest.mark.parametrize("args, page, limit, do_count", [
    ({}, 1, 10, None),
    ({"page": 0, "limit": 0}, 1, 0, None),
    ({"page": "", "limit": "25", "doCount": 0}, 1, 25, 0),
    ({"page": None, "limit": " -3 ", "doCount": 1}, 1, -3, 1),
    ({"page": "2", "limit": 2500, "doCount": True}, "2", 1000, True),
    ({"page": 3, "limit": 7.9}, 3, 7, None),
])
def test_page_limit_and_count_flag_reach_the_handle(tessaly, handle, sample, args, page, limit,
                                                     do_count):
    before = dict(args)
    try:
        tessaly.search(sample.alice, "order", args)
    except ValueError:  # the handle refuses a negative limit
        pass
    [(_, names, keywords)] = handle.of("query_page")
    assert names == ["page", "limit", "do_count", "session"]
    assert (keywords["page"], keywords["limit"], keywords["do_count"]) == (page, limit, do_count)
    assert args == before


def test_extra_conditions_and_values_reach_the_statement(tessaly, sample):
    page, _ = tessaly.search(sample.alice, "order", {}, ["o.amount > :floor"], {"floor": 200})
    assert ids(page.data) == [2, 4]
    row, _ = tessaly.search_one(sample.alice, "order", {"key": "Initech"})
    assert row["id"] == 3


def test_search_one_answers_the_first_row_or_nothing(tessaly, handle, sample):
    row, status = tessaly.search_one(sample.bob, "order", {"order": ["amount"]})
    assert (status, row["id"]) == (200, 2)
    assert tessaly.search_one(sample.bob, "order", {"key": "A-001"}) == (None, 200)
    names = [names for _, names, _ in handle.of("query_one")]
    assert names == [["user_orgId", "session"], ["user_orgId", "key", "key_raw", "session"]]


def test_the_callers_session_reaches_only_the_handle_read(tessaly, handle, sample):
    with sample.db.session() as session:
        tessaly.search(sample.alice, "order", {}, session=session)
        tessaly.search_one(sample.alice, "order", session=session)
        tessaly.search_all(sample.alice, "order", {}, session=session)
    reads = [(op, keywords.get("session")) for op, _, _, keywords in handle.reads]
    assert ("query_page", session) in reads and ("query_one", session) in reads
    assert {s for op, s in reads if op == "query"} == {None}
    assert [s for op, s in reads if op != "query"] == [session] * 3


# ---- search_all -------------------------------------------------------------------

def test_search_all_writes_its_page_size_into_the_callers_description(tessaly, handle, sample):
    args = {"page": 2, "limit": 20, "key": "A-00"}
    rows, status = tessaly.search_all(sample.alice, "order", args)
    assert (rows, status) == ([], 200)  # four rows: page 2 of 1000 is empty
    assert args == {"page": 2, "limit": 1000, "doCount": 0, "key": "A-00"}
    [(_, _, keywords)] = handle.of("query_page")
    assert (keywords["page"], keywords["limit"], keywords["do_count"]) == (2, 1000, 0)

    rows, _ = tessaly.search_all(sample.alice, "order", {"doCount": 1})
    assert ids(rows) == [1, 2, 3, 4] and isinstance(rows, list)


def test_search_all_without_args_writes_its_own_default(tessaly, handle, sample):
    default = Tessaly.search_all.__defaults__[0]
    for _ in range(2):
        rows, _ = tessaly.search_all(sample.bob, "order")
        assert ids(rows) == [2, 4]
    assert default == {"limit": 1000, "doCount": 0}
    assert Tessaly.search_all.__defaults__[0] is default
    # The other operations keep empty defaults of their own.
    assert Tessaly.search.__defaults__[0] == {} and Tessaly.search_one.__defaults__[0] == {}
    assert [kw["page"] for _, _, kw in handle.of("query_page")] == [1, 1]


# ---- _limit -------------------------------------------------------------------------

@pytest.mark.parametrize("args, size", [
    ({}, 10), ({"limit": None}, 10), ({"limit": 0}, 0), ({"limit": "25"}, 25),
    ({"limit": " +7 "}, 7), ({"limit": -2.9}, -2), ({"limit": True}, 1),
    # A page size above 1000 is reduced to 1000, the page size of search_all.
    ({"limit": 1000}, 1000), ({"limit": 1001}, 1000), ({"limit": 10 ** 9}, 1000),
    ({"limit": "1000000000"}, 1000), ({"limit": 2 ** 62}, 1000), ({"limit": 10 ** 20}, 1000),
    ({"limit": 1e300}, 1000),
])
def test_limit(tessaly, args, size):
    assert tessaly._limit(args) == size


@pytest.mark.parametrize("limit", [10 ** 9, "1000000000", 2 ** 62])
def test_a_huge_limit_reads_one_page_of_1000(tessaly, handle, sample, limit):
    sample.db.add_many("orders", [{"orderNo": "H-%04d" % n, "orgId": "org1"} for n in range(1200)])
    page, status = tessaly.search(sample.alice, "order", {"limit": limit, "doCount": 1})
    assert status == 200 and len(page.data) == 1000 and page.total == 1204
    [(_, _, keywords)] = handle.of("query_page")
    assert keywords["limit"] == 1000


@pytest.mark.parametrize("limit, error", [
    ("2.5", ValueError), ("ten", ValueError), ("", ValueError), ([20], TypeError),
    ({}, TypeError), (float("inf"), OverflowError),
])
def test_a_limit_that_is_no_whole_number_fails_before_the_page_read(tessaly, handle, sample,
                                                                     limit, error):
    with pytest.raises(error):
        tessaly.search(sample.alice, "order", {"limit": limit})
    assert handle.of("query_page") == []
    # check_perm and build_sql ran (the model description was read).
    assert handle.of("query")


# ---- refusals -------------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["search", "search_one", "search_all"])
def test_refusals_come_from_the_permission_check(tessaly, handle, sample, stranger, operation):
    search = getattr(tessaly, operation)
    # The check's 404, not the compiler's "业务模型（...）不存在".
    assert search(sample.alice, "nosuch", {}) == ({"message": "nosuch不存在"}, 404)
    assert search(stranger, "order", {}) == ({"message": "无权限查询: Orders"}, 403)
    # A model the user may not query although it exists.
    builders.add_model(sample.db, "dept", "departments", displayName="Departments")
    assert search(sample.alice, "dept") == ({"message": "无权限查询: Departments"}, 403)
    assert handle.of("query_page") == handle.of("query_one") == []


@pytest.mark.parametrize("operation", ["search", "search_one", "search_all"])
def test_a_user_who_sees_no_property_gets_404(tessaly, handle, sample, operation):
    hider = builders.add_role(sample.db, "hider")
    builders.grant_funcs(sample.db, hider, "order", "model", ["queryEnabled"])
    for prop in sample.db.query("select name from _prop where model = 'order'"):
        builders.hide_prop(sample.db, hider, "order", prop["name"])
    blind = Dict(id=7, orgId="org1", name="blind")
    builders.add_user_role(sample.db, blind.id, hider)
    search = getattr(tessaly, operation)
    # With or without a columns list, as the record read answers.
    for args in ({}, {"columns": ["orderNo"]}, {"key": "A-00"}):
        assert search(blind, "order", args) == (
            {"message": "order无任何模型属性列可查询"}, 404)
    assert tessaly.query_one(blind, "order", 1) == ({"message": "order无任何模型属性列可查询"}, 404)
    assert handle.of("query_page") == handle.of("query_one") == []


def test_a_compilation_refusal_is_returned_unchanged(sample):
    class Refusing(Tessaly):
        def build_sql(self, user, model, args=None, extra_conds=None, extra_params=None):
            return {"message": "refused"}, 404

    refusing = Refusing(sample.db)
    assert refusing.search(sample.alice, "order") == ({"message": "refused"}, 404)
    assert refusing.search_all(sample.alice, "order") == ({"message": "refused"}, 404)


# ---- bind values named like the handle's keywords ----------------------------------------

@pytest.mark.parametrize("operation, name, fails", [
    ("search", "page", True), ("search", "limit", True), ("search", "do_count", True),
    ("search", "session", True), ("search_all", "limit", True),
    ("search_one", "session", True), ("search_one", "limit", False),
    ("search_one", "page", False),
])
def test_a_bind_value_named_like_a_handle_keyword(tessaly, handle, sample, operation, name, fails):
    search = getattr(tessaly, operation)
    handle_call = "query_one" if operation == "search_one" else "query_page"
    if not fails:
        row, status = search(sample.alice, "order", {}, [], {name: 1})
        assert status == 200 and row["id"] == 4
        return
    message = "%s() got multiple values for keyword argument '%s'" % (handle_call, name)
    with pytest.raises(TypeError) as raised:
        search(sample.alice, "order", {}, [], {name: 1})
    assert str(raised.value) == message
    assert handle.of(handle_call) == []


def test_the_first_repeated_keyword_is_named(tessaly, sample):
    with pytest.raises(TypeError, match="'do_count'"):
        tessaly.search(sample.alice, "order", {}, [], {"session": 1, "do_count": 2, "page": 3})
