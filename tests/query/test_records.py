"""SqlBlock, SqlResult and trim_get."""

import pytest

import velmora.db._tessaly as tessaly
from isolated import assert_runs_clean
from velmora.db.db import Dict, Row

BLOCK_FIELDS = [
    ("select_columns", []), ("export_columns", []), ("join_tables", []),
    ("search_columns", []), ("match_columns", []), ("filter_columns", []),
    ("filter_params", []), ("orderby_columns", []), ("groupby_columns", []), ("conds", []),
    ("params", {}), ("metadata", None), ("export_props", []), ("distinct_enabled", False),
]
RESULT_FIELDS = [
    ("distinct", ""), ("columns", []), ("export_columns", []), ("tables", []), ("conds", []),
    ("orderby", []), ("params", {}), ("groupby", []), ("metadata", None), ("export_props", []),
]


@pytest.mark.parametrize("cls, fields", [(tessaly.SqlBlock, BLOCK_FIELDS),
                                         (tessaly.SqlResult, RESULT_FIELDS)])
def test_new_records_have_their_fields_in_order_and_share_no_container(cls, fields):
    first, second = cls(), cls()
    assert list(vars(first).items()) == fields
    for name, value in fields:
        if isinstance(value, (list, dict)):
            assert getattr(first, name) is not getattr(second, name), name


def result(**fields):
    r = tessaly.SqlResult()
    r.columns = ["a", "b"]
    r.tables = ["t"]
    for name, value in fields.items():
        setattr(r, name, value)
    return r


@pytest.mark.parametrize("fields, sql", [
    ({}, "select  a,b from t"),
    ({"distinct": "distinct"}, "select distinct a,b from t"),
    ({"tables": ["t x", "left join u on u.id = x.u"]},
     "select  a,b from t x left join u on u.id = x.u"),
    ({"conds": ["(x = 1)"]}, "select  a,b from t where (x = 1)"),
    ({"conds": ["(x = 1)", "y or z"]}, "select  a,b from t where (x = 1) and y or z"),
    ({"groupby": ["g1", "g2"]}, "select  a,b from t group by g1 , g2"),
    # Repeated order items are written once, at their first place; items
    # that differ in blanks or case are different items.
    ({"orderby": ["X", "Y", "X"]}, "select  a,b from t order by X , Y"),
    ({"orderby": ["x desc", "x  desc", "X desc"]},
     "select  a,b from t order by x desc , x  desc , X desc"),
    ({"conds": ["c"], "groupby": ["g"], "orderby": ["o"], "distinct": "distinct"},
     "select distinct a,b from t where c group by g order by o"),
])
def test_to_sql(fields, sql):
    r = result(**fields)
    assert r.to_sql() == sql
    assert r.to_sql() == sql  # rendering changes nothing


@pytest.mark.parametrize("call, columns", [
    (lambda r: r.to_sql(), "a,b"),
    (lambda r: r.to_sql(False), "a,b"),
    (lambda r: r.to_sql(export=0), "a,b"),
    (lambda r: r.to_sql(True), "e1,e2"),
    (lambda r: r.to_sql(export="yes"), "e1,e2"),
])
def test_to_sql_export_selects_the_export_columns(call, columns):
    r = result(export_columns=["e1", "e2"])
    assert call(r) == "select  %s from t" % columns


@pytest.mark.parametrize("field, value", [("columns", ["a", 1]), ("tables", [None]),
                                          ("conds", ["a", 2]), ("orderby", [3])])
def test_to_sql_rejects_items_that_are_not_text(field, value):
    with pytest.raises(TypeError):
        result(**{field: value}).to_sql()


@pytest.mark.parametrize("pairs, texts", [
    ([("B", 2), ("T", -1), ("A", 2), ("D", 1)], ["T", "D", "B", "A"]),
    # A join with key -1 added after the FROM item stays behind it.
    ([("T", -1), ("J", -1), ("K", 0)], ["T", "J", "K"]),
    ([("T", -1), ("F", 1.5), ("G", 1)], ["T", "G", "F"]),
    ([["T", -1], ["L", 10 ** 30], ["M", 3]], ["T", "M", "L"]),
    ([], []),
])
def test_sorted_join_tables_is_stable_by_key(pairs, texts):
    block = tessaly.SqlBlock()
    block.join_tables = list(pairs)
    assert block.sorted_join_tables() == texts
    assert block.join_tables == pairs


def test_sorted_join_tables_refuses_keys_that_do_not_compare():
    block = tessaly.SqlBlock()
    block.join_tables = [("T", -1), ("J", None)]
    with pytest.raises(TypeError):
        block.sorted_join_tables()


# Keys whose `<` is no consistent order: the sort may answer any order of the
# joins, but must touch nothing but its own items and pass out the error of a
# comparison.
INCONSISTENT_KEYS = """
    import random
    from velmora.db._tessaly import SqlBlock

    class Fickle:
        def __init__(self, v):
            self.v, self.n = v, 0

        def __lt__(self, other):
            if other.v == 0:
                self.n += 1
                return self.n > 1
            return True

    class Coin:
        def __init__(self, rng):
            self.rng = rng

        def __lt__(self, other):
            return self.rng.random() < 0.5

    class Failing(Coin):
        def __lt__(self, other):
            if self.rng.random() < 0.05:
                raise ArithmeticError("no order")
            return super().__lt__(other)

    block = SqlBlock()
    block.join_tables = [("a", Fickle(0)), ("b", Fickle(1)), ("c", Fickle(2))]
    assert sorted(block.sorted_join_tables()) == ["a", "b", "c"]
    rng = random.Random(7)
    failed = 0
    for n in (2, 3, 5, 8, 13, 21, 34, 55, 89):
        texts = [str(i) for i in range(n)]
        for _ in range(40):
            block.join_tables = [(t, Coin(rng)) for t in texts]
            assert sorted(block.sorted_join_tables(), key=int) == texts
            block.join_tables = [(t, Failing(rng)) for t in texts]
            try:
                assert sorted(block.sorted_join_tables(), key=int) == texts
            except ArithmeticError:
                failed += 1
    print("ok", failed > 0)
"""


def test_sorted_join_tables_survives_keys_without_a_consistent_order():
    assert_runs_clean(INCONSISTENT_KEYS, "ok True\n")


@pytest.mark.parametrize("mapping, value", [
    ({"k": "  word \n"}, "word"),
    ({"k": " \t "}, ""),  # blanks only: the empty text, not None
    ({"k": ""}, None), ({"k": 0}, None), ({"k": False}, None), ({"k": None}, None), ({}, None),
    (Dict(k=" a b "), "a b"), (Row(k="x"), "x"),
])
def test_trim_get(mapping, value):
    assert tessaly.trim_get(mapping, "k") == value


@pytest.mark.parametrize("mapping, error", [({"k": 5}, AttributeError), ([], AttributeError)])
def test_trim_get_errors(mapping, error):
    with pytest.raises(error):
        tessaly.trim_get(mapping, "k")
