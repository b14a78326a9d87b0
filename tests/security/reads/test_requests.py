"""Hostile query descriptions through search: names, orders, operators,
values, paging, nesting and odd characters.

Every case also holds the suite's two rules: each statement that reaches the
database is made only of metadata names, fixed keywords and placeholders, and
two requests that differ only in their values run the same statement."""

import pytest

from security.sqlcheck import recorded

# Names that no property of the model bears: quotes, comment markers,
# separators, parentheses, expressions, hidden and odd characters.
BAD_FIELDS = [
    'orderNo" or 1=1 --', "orderNo; drop table orders", "(select 1)", "o.orderNo",
    "orderNo--", "orderNo/*", "amount desc", "case when 1=1 then amount end",
    "order\x00No", "orderNo\ud800", "orderNo＂", "ｏrderNo", "", " orderNo", 7, None,
    ["orderNo"], {"field": "orderNo"},
]


def leaf(field="orderNo", op="eq", value="A-001"):
    return {"field": field, "op": op, "value": value}


def refused(tessaly, recorder, user, args):
    """The request fails with a ValueError before anything reaches the database."""
    answer, statements = recorded(recorder, tessaly.search, user, "order", args)
    assert isinstance(answer, ValueError) and statements == [], answer


@pytest.fixture(params=["alice", "bob"])
def user(request, shared):
    return getattr(shared, request.param)


# Each bad name in a where leaf, in an order item and as a bare order item.
NAME_SLOTS = [
    (slot, field) for slot in ("where", "order", "bare order") for field in BAD_FIELDS
    if slot != "bare order" or isinstance(field, str)
]


@pytest.mark.parametrize("slot, field", NAME_SLOTS, ids=repr)
def test_names_that_are_no_property_are_refused(tessaly, recorder, user, slot, field):
    args = {"where": {"where": leaf(field)},
            "order": {"order": [{"field": field, "dir": "asc"}]},
            "bare order": {"order": [field]}}[slot]
    refused(tessaly, recorder, user, args)


@pytest.mark.parametrize("key", ['o" or 1=1 --', "orders", "dept", "customers;", "(x)", "", None])
def test_join_conditions_for_no_join_are_refused(tessaly, recorder, user, key):
    refused(tessaly, recorder, user, {"joinCond": {key: leaf()}})


@pytest.mark.parametrize("direction", [
    "desc nulls first", "asc, (select 1)", "DESC;", "random()", "", None, 1, ["asc"],
])
def test_order_directions_other_than_asc_or_desc_are_refused(tessaly, recorder, user, direction):
    refused(tessaly, recorder, user, {"order": [{"field": "amount", "dir": direction}]})


@pytest.mark.parametrize("order", [
    "amount desc", "amount, (select 1)", [{"field": "amount", "dir": "asc", "nulls": "first"}],
    [{"field": {"and": []}}], 5, [[["amount"]]],
])
def test_order_payloads_are_refused(tessaly, recorder, user, order):
    refused(tessaly, recorder, user, {"order": order})


@pytest.mark.parametrize("op", [
    "= 1 or 1=1 --", "in (select", "LIKE", "Eq", "between", "regexp", "", None, 1, ["eq"],
    {"eq": 1},
])
def test_unknown_operators_are_refused(tessaly, recorder, user, op):
    refused(tessaly, recorder, user, {"where": leaf(op=op)})


@pytest.mark.parametrize("where", [
    "orderNo = 1", 5, {"and": "x"}, {"and": [5]}, {"or": [{"and": None}]},
    {"not": []}, {"and": [leaf()], "or": [leaf()]}, {"field": "orderNo", "op": "eq",
                                                     "value": 1, "extra": "1=1"},
    {"field": "amount", "op": "eq", "value": {"a": 1}},
    {"field": "amount", "op": "eq", "value": object()},
    {"field": "amount", "op": "in", "value": [[1, 2]]},
], ids=repr)
def test_malformed_where_trees_are_refused(tessaly, recorder, user, where):
    refused(tessaly, recorder, user, {"where": where})


def nested(depth):
    tree = leaf()
    for _ in range(depth):
        tree = {"and": [tree]}
    return tree


@pytest.mark.parametrize("depth", [40, 100_000])
def test_deep_nesting_is_refused_without_deep_recursion(tessaly, recorder, user, depth):
    refused(tessaly, recorder, user, {"where": nested(depth)})


def test_a_tree_that_holds_itself_is_refused(tessaly, recorder, user):
    tree = {"and": []}
    tree["and"].append(tree)
    refused(tessaly, recorder, user, {"where": tree})
