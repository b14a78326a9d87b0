"""JSON conditions and orders -> SQL, checked by running the SQL on the sample."""

import itertools

import pytest

import builders
from velmora.db import qforma
from velmora.db.db import Dict
from velmora.db.qforma import JsonSqlParser

RESERVED = {"key", "key_raw", "id", "uid", "model", "user", "sql", "page", "limit",
            "do_count", "session", "resource", "resource_type", "name", "orgId"}


class Info:
    """Stand-in for the model description: the model row, the properties the
    user may see (read from _prop minus those _role_prop withholds), the
    reflected tables, and table_name() as the query builder resolves it."""

    def __init__(self, db, model, user=None):
        self.model = Dict(db.query_one("select * from _model where model = :model", model=model))
        hidden = set()
        if user is not None:
            hidden = {r["name"] for r in db.query(
                "select _prop.name from _prop "
                "join _role_prop on _role_prop.propId = _prop.id "
                "join _user_role ur on ur.roleId = _role_prop.roleId and ur.userId = :uid "
                "where _prop.model = :model", uid=user.id, model=model)}
        self.props = {p["name"]: p for p in db.query(
            "select * from _prop where model = :model order by id", model=model)
            if p["name"] not in hidden}
        self.tables = {name: db.tables[name] for name in ("orders", "customers")}
        self.tables["o"] = db.tables["orders"]

    def table_name(self, table):
        if table == self.model["table"]:
            return self.model["alias"] or table
        return table


@pytest.fixture
def info(sample):
    return Info(sample.db, sample.model)


def run(db, info, tree=None, order=None, parser=None, params=None):
    """Ids of the sample orders that match ``tree``, in ``order`` (else by id)."""
    parser = parser or JsonSqlParser(info, db)
    params = {} if params is None else params
    cond = parser.parse_cond(params, tree)
    sql = ("select o.id as id from %s %s left join customers on customers.id = o.customerId"
           % (db.escape("orders"), db.escape("o")))
    if cond:
        sql += " where " + cond
    items = parser.parse_orderby(order) if order else []
    sql += " order by " + " , ".join(list(items) + ["o.id asc"])
    return [r["id"] for r in db.query(sql, **params)]


def leaf(field, op, value=None):
    node = {"field": field, "op": op}
    if value is not None:
        node["value"] = value
    return node


class TestConditions:
    @pytest.mark.parametrize("tree, expected", [
        (leaf("status", "eq", "new"), [1, 4]),
        (leaf("status", "ne", "paid"), [1, 4]),
        (leaf("amount", "lt", 100), [3]),
        (leaf("amount", "le", 100), [1, 3]),
        (leaf("amount", "gt", 250.5), [4]),
        (leaf("amount", "ge", 250.5), [2, 4]),
        (leaf("orderNo", "like", "A-00%"), [1, 2, 3, 4]),
        (leaf("customerName", "like", "G%"), [2, 4]),
        (leaf("status", "in", ["paid"]), [2, 3]),
        (leaf("deptId", "notin", [1]), [2]),
        (leaf("id", "in", (1, 3, 99)), [1, 3]),
        (leaf("note", "isnull"), []),
        (leaf("note", "notnull"), [1, 2, 3, 4]),
        ({"field": "note", "op": "isnull", "value": None}, []),
        ({"and": [leaf("status", "eq", "new"), leaf("orgId", "eq", "org1")]}, [1]),
        ({"or": [leaf("amount", "gt", 300), leaf("customerName", "eq", "Acme")]}, [1, 4]),
        ({"not": leaf("status", "eq", "new")}, [2, 3]),
        ({"and": [{"or": [leaf("deptId", "eq", 1), leaf("orgId", "eq", "org2")]},
                  {"not": {"and": [leaf("status", "eq", "paid")]}}]}, [1, 4]),
        ({"and": [leaf("id", "ge", 2)]}, [2, 3, 4]),
    ])
    def test_matches(self, sample, info, tree, expected):
        assert run(sample.db, info, tree) == expected

    def test_sql_shape(self, sample, info):
        db = sample.db
        params = {}
        text = JsonSqlParser(info, db).parse_cond(
            params, {"or": [leaf("amount", "gt", 1), {"not": leaf("note", "isnull")}]})
        amount = db.escape("o") + "." + db.escape("amount")
        note = db.escape("o") + "." + db.escape("note")
        (name,) = params
        assert text == "(%s > :%s or not (%s is null))" % (amount, name, note)

    @pytest.mark.parametrize("tree", [None, {}, [], ""])
    def test_empty_tree_gives_no_condition(self, sample, info, tree):
        params = {}
        assert not JsonSqlParser(info, sample.db).parse_cond(params, tree)
        assert params == {}

    def test_join_table_and_dotted_properties(self, sample, info):
        db = sample.db
        parser = JsonSqlParser(info, db)
        assert parser.column_sql("customerName") == db.escape("customers") + "." + db.escape("name")
        info.props["dept.name"] = Dict(name="dept.name", table="departments", column="name")
        assert parser.column_sql("dept.name") == db.escape("dept.name")

    def test_model_with_sql_source_uses_its_alias(self, sample):
        db = sample.db
        builders.add_model(db, "big", "orders", alias="v",
                           sql="select * from orders where amount > 90")
        builders.add_prop(db, "big", "amount", "orders", "amount")
        builders.add_prop(db, "big", "virtual", "not_a_table", "anything")
        info = Info(db, "big")
        parser = JsonSqlParser(info, db)
        assert parser.column_sql("amount") == db.escape("v") + "." + db.escape("amount")
        assert parser.column_sql("virtual") == db.escape("v") + "." + db.escape("anything")
        params = {}
        cond = parser.parse_cond(params, leaf("amount", "lt", 300))
        rows = db.query("select v.id as id from (select * from orders where amount > 90) as v "
                        "where " + cond + " order by v.id", **params)
        assert [r["id"] for r in rows] == [1, 2]

    def test_computed_property_is_refused(self, sample, info):
        info.props["total"] = Dict(name="total", table="orders", column="sum(amount)",
                                   asEnabled=1)
        with pytest.raises(ValueError, match="total"):
            JsonSqlParser(info, sample.db).parse_cond({}, leaf("total", "gt", 1))


class TestFieldsOnlyFromTheModel:
    @pytest.mark.parametrize("field", [
        "nope", "o.amount", "amount ", "Amount", "1=1) or (1", "orders.id", "city", "",
    ])
    def test_unknown_field(self, sample, info, field):
        with pytest.raises(ValueError, match="field"):
            JsonSqlParser(info, sample.db).parse_cond({}, leaf(field, "eq", 1))
        with pytest.raises(ValueError, match="field"):
            JsonSqlParser(info, sample.db).parse_orderby([field])

    @pytest.mark.parametrize("field", [None, 5, ["status"], {"x": 1}])
    def test_field_not_a_name(self, sample, info, field):
        with pytest.raises(ValueError, match="field"):
            JsonSqlParser(info, sample.db).parse_cond({}, {"field": field, "op": "eq", "value": 1})

    def test_hidden_property_is_unknown_to_that_user(self, sample):
        alice = Info(sample.db, sample.model, sample.alice)
        bob = Info(sample.db, sample.model, sample.bob)
        assert run(sample.db, alice, leaf("note", "like", "note of A-00%")) == [1, 2, 3, 4]
        with pytest.raises(ValueError, match="'note'"):
            run(sample.db, bob, leaf("note", "like", "%"))
        with pytest.raises(ValueError, match="'note'"):
            run(sample.db, bob, order=["note"])

    def test_unknown_field_deep_in_a_group_is_not_dropped(self, sample, info):
        tree = {"and": [leaf("status", "eq", "new"), {"or": [leaf("ghost", "eq", 1)]}]}
        with pytest.raises(ValueError, match="'ghost'"):
            JsonSqlParser(info, sample.db).parse_cond({}, tree)


class TestKeptColumnTexts:
    """A field's column text is kept per description and handle; it serves
    only while the description holds the same property record."""

    def test_a_property_taken_out_is_unknown_again(self, sample, info):
        assert run(sample.db, info, leaf("note", "notnull")) == [1, 2, 3, 4]
        hidden = info.props.pop("note")
        with pytest.raises(ValueError, match="'note'"):
            run(sample.db, info, leaf("note", "notnull"))
        with pytest.raises(ValueError, match="'note'"):
            run(sample.db, info, order=["note"])
        info.props["note"] = hidden
        assert run(sample.db, info, order=[{"field": "note", "dir": "DESC"}]) == [4, 3, 2, 1]

    def test_a_replaced_record_gives_its_own_text(self, sample, info):
        params = {}
        first = JsonSqlParser(info, sample.db).parse_cond(params, leaf("note", "isnull"))
        info.props["note"] = Dict(info.props["note"], column="orderNo")
        second = JsonSqlParser(info, sample.db).parse_cond(params, leaf("note", "isnull"))
        assert first == sample.db.escape("o.note") + " is null"
        assert second == sample.db.escape("o.orderNo") + " is null"

    def test_another_handle_quotes_with_its_own_escape(self, sample, info):
        class Curly:
            def escape(self, name):
                return "{%s}" % name

        JsonSqlParser(info, sample.db).parse_orderby(["amount"])
        assert JsonSqlParser(info, Curly()).parse_orderby(["amount"]) == ["{o}.{amount} asc"]

    def test_the_texts_go_with_the_description(self, sample):
        info = Info(sample.db, sample.model)
        JsonSqlParser(info, sample.db).parse_orderby(["amount"])
        kept = len(qforma._column_texts)
        del info
        assert len(qforma._column_texts) == kept - 1


class TestMalformedTrees:
    @pytest.mark.parametrize("tree, match", [
        ({"and": []}, "empty 'and'"),
        ({"or": []}, "empty 'or'"),
        ({"and": {"field": "status"}}, "list"),
        ({"and": [leaf("status", "eq", "new")], "or": []}, "exactly one"),
        ({"and": [leaf("status", "eq", "new")], "field": "x"}, "exactly one"),
        ({"not": []}, "'not'"),
        ({"not": {}}, "'not'"),
        ({"field": "status"}, "'field' and 'op'"),
        ({"op": "eq", "value": 1}, "'field' and 'op'"),
        ({"field": "status", "op": "eq", "value": "x", "extra": 1}, "unexpected keys"),
        ([leaf("status", "eq", "new")], "object"),
        ("status = 'new'", "object"),
        (5, "object"),
        ({"and": [5]}, "object"),
        ({"and": ["status = 'new'"]}, "object"),
    ])
    def test_shape(self, sample, info, tree, match):
        with pytest.raises(ValueError, match=match):
            JsonSqlParser(info, sample.db).parse_cond({}, tree)

    @pytest.mark.parametrize("op", ["EQ", "=", "==", "drop", "", None, "like ", "between",
                                    "eq;", 1, ["eq"]])
    def test_unknown_operator(self, sample, info, op):
        with pytest.raises(ValueError, match="operator"):
            JsonSqlParser(info, sample.db).parse_cond({}, {"field": "status", "op": op,
                                                          "value": "new"})

    @pytest.mark.parametrize("op, value", [
        ("eq", None), ("lt", None), ("eq", ["new"]), ("eq", {"a": 1}), ("ne", object()),
        ("like", 5), ("like", None), ("like", ["a%"]),
        ("in", []), ("in", ()), ("in", "new"), ("in", None), ("notin", []),
        ("in", [["new"]]), ("in", [{"a": 1}]), ("notin", [None]),
        ("isnull", "x"), ("notnull", 0), ("isnull", False),
    ])
    def test_bad_value_for_operator(self, sample, info, op, value):
        with pytest.raises(ValueError, match=repr(op)):
            JsonSqlParser(info, sample.db).parse_cond(
                {}, {"field": "status", "op": op, "value": value})

    def test_nesting_is_bounded(self, sample, info):
        tree = leaf("status", "eq", "new")
        for _ in range(40):
            tree = {"not": tree}
        with pytest.raises(ValueError, match="deeper"):
            JsonSqlParser(info, sample.db).parse_cond({}, tree)

    def test_bind_values_are_bounded_across_one_mapping(self, sample, info):
        parser = JsonSqlParser(info, sample.db)
        params = {}
        parser.parse_cond(params, {"field": "amount", "op": "in", "value": list(range(9999))})
        parser.parse_cond(params, leaf("status", "eq", "new"))
        assert len(params) == 10000
        for tree in (leaf("status", "eq", "paid"), {"field": "amount", "op": "in", "value": [1]}):
            with pytest.raises(ValueError, match="at most 10000 values"):
                parser.parse_cond(params, tree)
        assert len(params) == 10000

    def test_failed_parse_leaves_no_statement_text(self, sample, info):
        with pytest.raises(ValueError):
            JsonSqlParser(info, sample.db).parse_cond({}, {"or": [leaf("status", "eq", "x"),
                                                                  leaf("status", "bad", 1)]})


HOSTILE = [
    "x' or '1'='1",
    "'; drop table orders; --",
    'new" or "1"="1',
    "new' -- ",
    "new /* */",
    "new\\' or 1=1 #",
    "new'); delete from orders; --",
    ":id",
]


class TestValuesAreBound:
    @pytest.mark.parametrize("value", HOSTILE)
    def test_hostile_values_never_reach_the_text(self, sample, info, value):
        db = sample.db
        params = {}
        text = JsonSqlParser(info, db).parse_cond(params, leaf("status", "eq", value))
        assert value not in text and "'" not in text and "--" not in text
        assert list(params.values()) == [value]
        assert run(db, info, leaf("status", "eq", value)) == []
        assert db.query_one("select count(*) as c from orders")["c"] == 4

    @pytest.mark.parametrize("value", HOSTILE)
    def test_hostile_values_match_exactly(self, sample, info, value):
        db = sample.db
        new_id = db.add("orders", {"orderNo": "Z", "status": value, "note": "n"})["id"]
        assert run(db, info, leaf("status", "eq", value)) == [new_id]
        assert run(db, info, leaf("status", "in", [value, "none"])) == [new_id]
        if "\\" not in value:  # MariaDB's LIKE treats a backslash as its escape character
            assert run(db, info, leaf("status", "like", value)) == [new_id]

    def test_in_list_values_are_bound(self, sample, info):
        params = {}
        text = JsonSqlParser(info, sample.db).parse_cond(
            params, leaf("status", "notin", ["paid", "x') or ('1'='1"]))
        assert "paid" not in text and "'" not in text and len(params) == 2
        assert run(sample.db, info, leaf("status", "notin", ["paid", "x') or ('1'='1"])) == [1, 4]


class TestBindNames:
    TREE = {"and": [leaf("status", "in", ["new", "paid"]), leaf("amount", "gt", 1),
                    {"not": leaf("orderNo", "eq", "A-002")}]}

    def test_unique_across_parser_instances(self, sample, info):
        db = sample.db
        params = {"id": 1, "uid": 2, "model": "order", "key": "%x%", "key_raw": "x"}
        first = JsonSqlParser(info, db).parse_cond(params, self.TREE)
        second = JsonSqlParser(Info(db, sample.model), db).parse_cond(params, self.TREE)
        added = set(params) - {"id", "uid", "model", "key", "key_raw"}
        assert len(added) == 2 * 4
        assert all(name.startswith("qf_") for name in added)
        assert not added & RESERVED
        assert params["id"] == 1 and params["model"] == "order"
        names_first = {w.strip("():,") for w in first.split() if w.startswith((":", "(:"))}
        names_second = {w.strip("():,") for w in second.split() if w.startswith((":", "(:"))}
        assert names_first and names_second and not names_first & names_second
        rows = db.query("select o.id as id from orders o where %s and %s order by o.id"
                        % (first, second), **params)
        assert [r["id"] for r in rows] == [1, 3, 4]

    def test_names_already_in_params_are_skipped(self, sample, info, monkeypatch):
        monkeypatch.setattr(qforma, "_bind_numbers", itertools.count(1))
        params = {"qf_1": "kept", "qf_2": "kept too"}
        text = JsonSqlParser(info, sample.db).parse_cond(params, leaf("status", "eq", "new"))
        assert text.endswith(":qf_3")
        assert params == {"qf_1": "kept", "qf_2": "kept too", "qf_3": "new"}

    def test_join_conditions_share_one_mapping(self, sample, info):
        # As the core does for joinCond: one parser, one mapping, several trees.
        parser = JsonSqlParser(info, sample.db)
        params = {}
        a = parser.parse_cond(params, leaf("status", "eq", "new"))
        b = parser.parse_cond(params, leaf("status", "eq", "paid"))
        assert a != b and len(params) == 2 and set(params.values()) == {"new", "paid"}


class TestOrder:
    @pytest.mark.parametrize("order, expected", [
        (["amount"], [3, 1, 2, 4]),
        ([{"field": "amount", "dir": "desc"}], [4, 2, 1, 3]),
        ({"field": "amount", "dir": "DESC"}, [4, 2, 1, 3]),
        ("orderNo", [1, 2, 3, 4]),
        ([{"field": "status"}, {"field": "amount", "dir": "desc"}], [4, 1, 2, 3]),
        ([{"field": "customerName", "dir": "asc"}, "id"], [1, 2, 4, 3]),
    ])
    def test_orders_rows(self, sample, info, order, expected):
        assert run(sample.db, info, order=order) == expected

    def test_item_texts(self, sample, info):
        db = sample.db
        items = JsonSqlParser(info, db).parse_orderby(["amount", {"field": "id", "dir": "desc"}])
        q = db.escape("o") + "."
        assert items == [q + db.escape("amount") + " asc", q + db.escape("id") + " desc"]

    @pytest.mark.parametrize("order", [None, []])
    def test_empty_order(self, sample, info, order):
        assert JsonSqlParser(info, sample.db).parse_orderby(order) == []

    @pytest.mark.parametrize("order, match", [
        ([{"field": "amount", "dir": "up"}], "direction"),
        ([{"field": "amount", "dir": "asc; drop table orders"}], "direction"),
        ([{"field": "amount", "dir": None}], "direction"),
        ([{"field": "amount", "dir": "desc", "nulls": "first"}], "unexpected keys"),
        ([5], "order item"),
        ([["amount", "desc"]], "order item"),
        (5, "list"),
        (["amount desc"], "field"),
        ([{"dir": "asc"}], "field"),
    ])
    def test_bad_order(self, sample, info, order, match):
        with pytest.raises(ValueError, match=match):
            JsonSqlParser(info, sample.db).parse_orderby(order)
