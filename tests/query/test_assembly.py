"""build_sql: condition groups and their order, bind values and their
merging, the request's columns and order, the model's settings, and request
input that tries to reach the SQL text."""

import pytest

import builders
import velmora.db._tessaly as tessaly
from builders import add_model, add_prop, grant_data
from query_models import plain_model, where_model
from query_support import compile_sql, expand, parser_names


def rows_of(db, result, label="orderNo"):
    return [r[label] for r in db.query(result.to_sql(), **result.params)]


@pytest.fixture
def guarded(sample):
    """Model "ord_guard": search and match on orderNo, the model's own where
    and order-by; bob holds two row-level conditions on it, one with an "or"."""
    db = sample.db
    add_model(db, "ord_guard", "orders", alias="o", where="o.amount > $user.minAmount",
              orderBy="o.orderNo")
    add_prop(db, "ord_guard", "orderNo", "orders", "orderNo", searchEnabled=1, matchEnabled=1)
    add_prop(db, "ord_guard", "status", "orders", "status")
    clerk = sample.roles["clerk"]
    grant_data(db, clerk, "ord_guard", cond="o.status = 'new' or o.status = 'paid'")
    grant_data(db, clerk, "ord_guard", cond="o.orgId = $user.orgId")
    sample.bob.minAmount = 10
    return sample


def test_condition_groups_come_in_order_row_level_search_where_extra_model(guarded):
    db, bob = guarded.db, guarded.bob
    ts = tessaly.Tessaly(db)
    acl_conds = ts.build_acl_cond_sql({"user": bob}, "ord_guard")[0]
    result, status = ts.build_sql(
        bob, "ord_guard",
        {"key": "A-00", "where": {"field": "status", "op": "eq", "value": "paid"}},
        ["o.amount < :maxAmount", "o.orderNo <> :skipNo"], {"maxAmount": 300, "skipNo": "A-9"})
    assert status == 200
    names = parser_names(result.params)
    assert result.conds == [
        "((" + ") and (".join(acl_conds) + "))",
        expand(db, "([o.orderNo] like :key or [o.orderNo] = :key_raw)"),
        expand(db, "([o.status] = :{qf0})", names),
        "((o.amount < :maxAmount) and (o.orderNo <> :skipNo))",
        "(o.amount > :user_minAmount)",
    ]
    assert result.params == {"user_orgId": "org2", "key": "%A-00%", "key_raw": "A-00",
                             names["qf0"]: "paid", "maxAmount": 300, "skipNo": "A-9",
                             "user_minAmount": builders.bound_number(db, 10)}
    assert rows_of(db, result) == ["A-002"]


def test_row_level_conditions_with_an_or_stay_apart(guarded):
    """Without a pair of parentheses around each condition, the "or" of the
    first would let org1's new orders through the second."""
    db = guarded.db
    assert rows_of(db, compile_sql(db, guarded.bob, "ord_guard")) == ["A-002", "A-004"]


@pytest.mark.parametrize("extra_params, where_tree, expected", [
    # The caller's values win over the search values, the model's where
    # values over the caller's.
    ({"key": "%A-001%"}, None, {"key": "%A-001%", "key_raw": "A", "user_minAmount": 10}),
    ({"user_minAmount": 99}, None, {"key": "%A%", "key_raw": "A", "user_minAmount": 10}),
    ({}, {"field": "status", "op": "eq", "value": "new"},
     {"key": "%A%", "key_raw": "A", "user_minAmount": 10, "{qf0}": "new"}),
])
def test_later_bind_values_win(sample, extra_params, where_tree, expected):
    db, alice = sample.db, sample.alice
    add_model(db, "ord_params", "orders", alias="o", where="o.amount > $user.minAmount")
    add_prop(db, "ord_params", "orderNo", "orders", "orderNo", searchEnabled=1, matchEnabled=1)
    add_prop(db, "ord_params", "status", "orders", "status")
    alice.minAmount = 10
    args = {"key": "A"}
    if where_tree:
        args["where"] = where_tree
    result = compile_sql(db, alice, "ord_params", args, [], extra_params)
    names = parser_names(result.params)
    # The model's where binds alice's minAmount as the database compares it.
    assert result.params == {
        k.format(**names): builders.bound_number(db, v) if k == "user_minAmount" else v
        for k, v in expected.items()}
    rows_of(db, result)


# -- request bind values never change a row-level value -----------------------

class WritingParser:
    """A condition parser that binds a value under a name of its choice."""

    name, value = "user_orgId", "org1"

    def __init__(self, info, db):
        pass

    def parse_cond(self, params, tree):
        params[WritingParser.name] = WritingParser.value
        return tree.get("text", "")

    def parse_orderby(self, order):
        return []


@pytest.mark.parametrize("args, extra_params", [
    ({}, {"user_orgId": "org1"}),
    ({"where": {"text": "1 = 1"}}, {}),
    ({"joinCond": {"customers": {"text": "1 = 1"}}}, {}),
    # Bind values of a join condition the parser wrote no text for are used all the same.
    ({"joinCond": {"customers": {"text": ""}}}, {}),
])
def test_request_cannot_rebind_a_row_level_value(sample, monkeypatch, args, extra_params):
    monkeypatch.setattr(tessaly, "JsonSqlParser", WritingParser)
    ts = tessaly.Tessaly(sample.db)
    with pytest.raises(ValueError, match="user_orgId"):
        ts.build_sql(sample.bob, sample.model, args, [], extra_params)
    # The same values for a user without row-level conditions are plain values.
    result, status = ts.build_sql(sample.alice, sample.model, args, [], extra_params)
    assert status == 200 and result.params["user_orgId"] == "org1"


@pytest.mark.parametrize("args, extra_params", [
    ({}, {"user_orgId": "org2"}),
    ({"where": {"text": ""}}, {}),  # no condition: its bind values are dropped
])
def test_request_may_repeat_a_row_level_value(sample, monkeypatch, args, extra_params):
    monkeypatch.setattr(WritingParser, "value", "org2" if extra_params else "org1")
    monkeypatch.setattr(tessaly, "JsonSqlParser", WritingParser)
    result = compile_sql(sample.db, sample.bob, sample.model, args, [], extra_params)
    assert result.params["user_orgId"] == "org2"
    assert rows_of(sample.db, result) == ["A-004", "A-002"]


# -- the parser as build_sql calls it ----------------------------------------

class Recorder:
    calls = []

    def __init__(self, *args):
        self.real = tessaly_parser()(*args)
        Recorder.calls.append(("new", args))

    def parse_cond(self, *args):
        Recorder.calls.append(("parse_cond", args[1]))
        return self.real.parse_cond(*args)

    def parse_orderby(self, *args):
        Recorder.calls.append(("parse_orderby", args[0]))
        return self.real.parse_orderby(*args)


def tessaly_parser():
    from velmora.db.qforma import JsonSqlParser
    return JsonSqlParser


def test_build_sql_parses_join_conditions_then_where_then_order(sample, monkeypatch):
    monkeypatch.setattr(Recorder, "calls", [])
    monkeypatch.setattr(tessaly, "JsonSqlParser", Recorder)
    join = {"field": "customerName", "op": "eq", "value": "Globex"}
    where = {"field": "status", "op": "eq", "value": "new"}
    order = [{"field": "amount", "dir": "desc"}]
    result = compile_sql(sample.db, sample.alice, sample.model,
                         {"joinCond": {"customers": join}, "where": where, "order": order})
    info = result.metadata
    assert Recorder.calls == [("new", (info, sample.db)), ("parse_cond", join),
                              ("new", (info, sample.db)), ("parse_cond", where),
                              ("new", (info, sample.db)), ("parse_orderby", order)]
    names = parser_names(result.params)
    assert result.tables[1] == ("left join customers on customers.id = o.customerId and (%s)"
                                % expand(sample.db, "[customers.name] = :{qf0}", names))
    assert result.orderby == [expand(sample.db, "[o.amount] desc"),
                              expand(sample.db, "[o.id] desc")]
    rows = sample.db.query(result.to_sql(), **result.params)
    assert [(r["orderNo"], r["customerName"]) for r in rows] == [("A-004", "Globex"),
                                                                 ("A-001", None)]


def test_request_order_comes_before_property_and_model_order(sample):
    db = sample.db
    add_model(db, "ord_orders", "orders", alias="o", orderBy=" o.createdAt desc ")
    add_prop(db, "ord_orders", "orderNo", "orders", "orderNo", orderEnabled=1, orderAsDefault=1)
    add_prop(db, "ord_orders", "amount", "orders", "amount", orderEnabled=1, orderAsDefault=1,
             orderDir=1)
    result = compile_sql(db, sample.alice, "ord_orders", {"order": "amount"})
    assert result.orderby == [expand(db, "[o.amount] asc"), expand(db, "[o.orderNo] asc"),
                              expand(db, "[o.amount] desc"), "o.createdAt desc"]
    assert result.to_sql().endswith(expand(
        db, " order by [o.amount] asc , [o.orderNo] asc , [o.amount] desc , o.createdAt desc"))
    assert rows_of(db, result) == ["A-003", "A-001", "A-002", "A-004"]


@pytest.mark.parametrize("setup_kw, orderby", [
    ({"orderBy": "o.amount"}, ["o.amount"]),  # the model's order alone: no default order
    ({"groupBy": "o.orderNo"}, []),  # a group-by alone: no ORDER BY
    ({}, ["[o.orderNo] desc"]),
])
def test_default_order_only_without_order_and_group_by(sample, setup_kw, orderby):
    db = sample.db
    add_model(db, "ord_default", "orders", alias="o", **setup_kw)
    add_prop(db, "ord_default", "orderNo", "orders", "orderNo")
    result = compile_sql(db, sample.alice, "ord_default")
    assert result.orderby == [expand(db, item) for item in orderby]
    rows_of(db, result)


def test_nothing_selected_gives_no_order(sample):
    db = sample.db
    add_model(db, "ord_none", "orders", alias="o")
    add_prop(db, "ord_none", "orderNo", "orders", "orderNo", selectEnabled=0)
    result = compile_sql(db, sample.alice, "ord_none")
    assert result.columns == [] and result.orderby == []
    assert result.to_sql() == expand(db, "select   from [orders] [o]")


# -- the request's columns --------------------------------------------------

@pytest.mark.parametrize("columns, selected", [
    (["orderNo", "amount"], ["[o.orderNo]", "[o.amount]"]),
    (("amount", "deptId"), ['[o.deptId]', '[dept.name] as "dept.name"',
                            '[dept.code] as "dept.code"', "[o.amount]"]),
    (["amount", "no such property", "x) from t; --"], ["[o.amount]"]),
    ([], None), ("orderNo", None), ({"orderNo"}, None), ({"orderNo": 1}, None), (None, None),
])
def test_columns_restrict_the_properties_only_as_a_list_or_tuple(sample, columns, selected):
    db = sample.db
    full = compile_sql(db, sample.alice, sample.model).columns
    result = compile_sql(db, sample.alice, sample.model, {"columns": columns})
    assert result.columns == (full if selected is None else [expand(db, s) for s in selected])
    db.query(result.to_sql(), **result.params)


def test_columns_cannot_reach_a_hidden_property(sample):
    result = compile_sql(sample.db, sample.bob, sample.model, {"columns": ["note", "orderNo"]})
    assert result.columns == [expand(sample.db, "[o.orderNo]")]
    assert rows_of(sample.db, result) == ["A-004", "A-002"]


def test_row_level_joins_take_their_place_by_key(sample):
    db, bob = sample.db, sample.bob
    builders.grant_data(db, sample.roles["clerk"], sample.model, order=0,
                        join="left join customers c2 on c2.id = o.customerId and c2.orgId = "
                             "$user.orgId")
    result = compile_sql(db, bob, sample.model)
    assert result.tables == [
        expand(db, "[orders] [o]"),
        "left join customers c2 on c2.id = o.customerId and c2.orgId = :user_orgId",
        "left join customers on customers.id = o.customerId",
        expand(db, "left join [departments] [dept] on [o.deptId]=[dept.id]")]
    assert result.params == {"user_orgId": "org2"}
    assert rows_of(db, result) == ["A-004", "A-002"]


# -- the model's settings and the reply -------------------------------------

def test_model_where_group_by_and_distinct(sample):
    db = sample.db
    add_model(db, "ord_settings", "orders", alias="o", where="   ", groupBy=" o.status ",
              distinctEnabled=5)
    add_prop(db, "ord_settings", "status", "orders", "status")
    result = compile_sql(db, sample.alice, "ord_settings")
    assert (result.distinct, result.conds, result.groupby, result.orderby) == \
        ("distinct", [], ["o.status"], [])
    assert sorted(rows_of(db, result, "status")) == ["new", "paid"]


def test_unknown_model_is_404_and_builds_nothing(sample):
    ts = tessaly.Tessaly(sample.db)
    assert ts.build_sql(sample.alice, "nope") == ({"message": "业务模型（nope）不存在"}, 404)
    assert ts.build_sql(sample.alice, 42) == ({"message": "业务模型（42）不存在"}, 404)


def test_shared_defaults_stay_untouched(sample):
    plain_model(sample.db)
    ts = tessaly.Tessaly(sample.db)
    first, _ = ts.build_sql(sample.alice, "cust_plain")
    second, _ = ts.build_sql(sample.alice, "cust_plain")
    assert first.to_sql() == second.to_sql()
    assert tessaly.Tessaly.build_sql.__defaults__ == ({}, [], {})
    assert tessaly.Tessaly.build_sql_blocks.__defaults__ == (None, {}, None)


def test_result_shares_the_blocks_lists(sample):
    where_model(sample.db)
    ts = tessaly.Tessaly(sample.db)
    result, _ = ts.build_sql(sample.alice, "ord_where")
    assert result.metadata is ts.model_info("ord_where", sample.alice)
    assert result.export_columns == result.columns
    assert result.export_columns is not result.columns
    assert [p.name for p in result.export_props] == ["orderNo", "amount"]


def test_export_statement(sample):
    db = sample.db
    result = compile_sql(db, sample.alice, sample.model)
    assert result.to_sql(export=True) == expand(
        db, 'select  [o.orderNo],[dept.name] as "dept.name",[dept.code] as "dept.code",[o.deptId],'
        '[o.amount],[o.status] from [orders] [o] left join customers on customers.id = o.customerId'
        ' left join [departments] [dept] on [o.deptId]=[dept.id] order by [o.id] desc')
    assert [p.name for p in result.export_props] == ["orderNo", "deptId", "amount", "status"]
    rows = db.query(result.to_sql(export=True), **result.params)
    assert [(r["orderNo"], r["dept.name"]) for r in rows][:2] == [("A-004", "Sales"),
                                                               ("A-003", "Sales")]


# -- request input that tries to reach the SQL text -----------------------

@pytest.mark.parametrize("args, message", [
    ({"where": {"field": "o.orgId) or (1=1", "op": "eq", "value": 1}}, "unknown field"),
    ({"where": {"field": "note", "op": "eq", "value": "x"}}, "unknown field"),  # hidden from bob
    ({"where": {"field": "status", "op": "= 'x' or 1=1 --", "value": 1}}, "unknown operator"),
    ({"where": {"field": "status", "op": "eq", "value": "x", "sql": "1=1"}}, "unexpected keys"),
    ({"where": "o.orgId = o.orgId"}, "must be an object"),
    ({"joinCond": {"customers": {"field": "customers.id or 1", "op": "isnull"}}}, "unknown field"),
    ({"order": [{"field": "amount", "dir": "desc; drop table orders"}]}, "direction"),
    ({"order": ["amount desc, (select 1)"]}, "unknown field"),
    ({"order": ["note"]}, "unknown field"),
])
def test_request_input_outside_the_model_is_refused(sample, args, message):
    with pytest.raises(ValueError, match=message):
        tessaly.Tessaly(sample.db).build_sql(sample.bob, sample.model, args)


@pytest.mark.parametrize("value", ["new' or '1'='1", "x'; drop table orders; --", "a /* b */ c",
                                   "\\' or 1=1 #", ":user_orgId"])
def test_values_are_bound_and_never_written(sample, value):
    db, bob = sample.db, sample.bob
    plain = compile_sql(db, bob, sample.model, {"key": "q", "where": {
        "field": "status", "op": "eq", "value": "q"}})
    hostile = compile_sql(db, bob, sample.model, {"key": value, "where": {
        "field": "status", "op": "eq", "value": value}})

    def text(result):
        names = parser_names(result.params)
        return result.to_sql().replace(names["qf0"], "qf")

    assert text(hostile) == text(plain)
    names = parser_names(hostile.params)
    assert (hostile.params["key_raw"], hostile.params[names["qf0"]]) == (value, value)
    assert hostile.params["user_orgId"] == "org2"
    assert rows_of(db, hostile) == []
    assert len(db.query("select id from orders")) == 4


# -- requests that would compile to SQL that cannot run ---------------------

@pytest.mark.parametrize("columns", [["note"], ["nope"], ("note", "nope")])
def test_columns_naming_no_visible_property_are_refused(sample, columns):
    # note is hidden from bob.
    ts = tessaly.Tessaly(sample.db)
    assert ts.build_sql(sample.bob, sample.model, {"columns": columns}) == (
        {"message": "order无任何模型属性列可查询"}, 404)
    result, status = ts.build_sql(sample.bob, sample.model, {"columns": ["note", "orderNo"]})
    assert status == 200 and rows_of(sample.db, result) == ["A-004", "A-002"]


def in_list(count, start=0):
    return {"field": "amount", "op": "in", "value": list(range(start, start + count))}


@pytest.mark.parametrize("args, extra_params, message", [
    ({"key": ["A-001"]}, {}, "key"),
    ({"key": ("A-001",)}, {}, "key"),
    ({"key": {"A-001": 1}}, {}, "key"),
    # One where tree of many lists, each within the cap of a list.
    ({"where": {"or": [in_list(10000, n * 10000) for n in range(100)]}}, {},
     "at most 10000 values"),
    # Within the cap each, over it together.
    ({"where": in_list(6000), "joinCond": {"customers": in_list(6000)}}, {},
     "at most 10000"),
    ({"where": in_list(5000)}, {"p%d" % n: n for n in range(5001)}, "at most 10000"),
    # A condition for a join the model does not have.
    ({"joinCond": {"nowhere": {"field": "status", "op": "eq", "value": "new"}}}, {}, "joinCond"),
    ({"joinCond": {"customers": {}, "departments": {}}}, {}, "joinCond"),
], ids=["key-list", "key-tuple", "key-dict", "many-lists", "where-and-joins", "where-and-extra",
        "unknown-join", "lookup-is-no-join"])
def test_requests_that_cannot_run_are_refused_when_compiled(sample, args, extra_params, message):
    ts = tessaly.Tessaly(sample.db)
    with pytest.raises(ValueError, match=message):
        ts.build_sql(sample.alice, sample.model, args, [], extra_params)
