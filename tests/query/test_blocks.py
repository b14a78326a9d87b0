"""build_sql_blocks: FROM item, model joins, per-property texts, lookups and
the export lists of a model's block."""

import pytest

import velmora.db._tessaly as tessaly
from builders import add_model, add_model_table, add_prop
from isolated import assert_runs_clean
from query_support import expand


def make_block(sample, props, model=None, joins=(), user="alice", **call_kw):
    """The block of a new model "m" over orders (alias o) with ``props``
    (name -> add_prop fields, table and column default to orders / name)."""
    db = sample.db
    add_model(db, "m", "orders", **({"alias": "o"} if model is None else model))
    for table, fields in joins:
        add_model_table(db, "m", table, **fields)
    for name, fields in props.items():
        fields = dict(fields)
        add_prop(db, "m", name, fields.pop("table", "orders"), fields.pop("column", name),
                 **fields)
    ts = tessaly.Tessaly(db)
    info = ts.model_info("m", getattr(sample, user))
    return ts.build_sql_blocks(info, **call_kw), info


def texts(db, *items):
    return [expand(db, item) for item in items]


def test_sample_block(sample):
    db = sample.db
    ts = tessaly.Tessaly(db)
    info = ts.model_info(sample.model, sample.alice)
    block = ts.build_sql_blocks(info, ctx={"user": sample.alice})
    assert block.metadata is info
    assert block.join_tables == [
        (expand(db, "[orders] [o]"), -1),
        ("left join customers on customers.id = o.customerId", 1),
        (expand(db, "left join [departments] [dept] on [o.deptId]=[dept.id]"), 2)]
    assert block.select_columns == texts(
        db, "[o.id]", "[o.orderNo]", "[o.customerId]", '[customers.name] as "customerName"',
        "[o.deptId]", '[dept.name] as "dept.name"', '[dept.code] as "dept.code"', "[o.amount]",
        "[o.status]", "[o.note]", "[o.orgId]", "[o.createdAt]")
    assert block.export_columns == texts(
        db, "[o.orderNo]", '[dept.name] as "dept.name"', '[dept.code] as "dept.code"',
        "[o.deptId]", "[o.amount]", "[o.status]")
    assert [p.name for p in block.export_props] == ["orderNo", "deptId", "amount", "status"]
    assert block.search_columns == texts(db, "[o.orderNo]", "[customers.name]")
    assert block.match_columns == texts(db, "[o.orderNo]")
    assert block.filter_columns == texts(db, "[customers.name]") + ["dept.name"] + texts(
        db, "[o.status]")
    assert block.filter_params == [("customers", "name"), ("dept", "name"), ("o", "status")]
    assert block.orderby_columns == texts(db, "[o.id] desc")
    assert (block.params, block.groupby_columns, block.conds, block.distinct_enabled) == \
        ({}, [], [], False)


@pytest.mark.parametrize("ctx, has_note", [
    ({"user": "bob"}, False), ({"user": "alice"}, True), (None, True), ({}, True),
    ({"other": "bob"}, True),
])
def test_properties_hidden_from_the_context_user_are_skipped(sample, ctx, has_note):
    ts = tessaly.Tessaly(sample.db)
    info = ts.model_info(sample.model, sample.alice)  # a description that lists note
    if ctx:
        ctx = {k: getattr(sample, v) for k, v in ctx.items()}
    block = ts.build_sql_blocks(info, ctx=ctx)
    assert (expand(sample.db, "[o.note]") in block.select_columns) is has_note


def test_context_user_without_id_fails(sample):
    ts = tessaly.Tessaly(sample.db)
    info = ts.model_info(sample.model)
    with pytest.raises(AttributeError):
        ts.build_sql_blocks(info, ctx={"user": None})


@pytest.mark.parametrize("filter_props, selected", [
    ({"orderNo", "status"}, ["[o.orderNo]", "[o.status]"]),
    (["status"], ["[o.status]"]),
    (set(), None), (None, None), ([], None),
])
def test_filter_props_restricts_the_properties(sample, filter_props, selected):
    ts = tessaly.Tessaly(sample.db)
    info = ts.model_info(sample.model)
    everything = ts.build_sql_blocks(info).select_columns
    block = ts.build_sql_blocks(info, filter_props)
    assert block.select_columns == (everything if selected is None
                                    else texts(sample.db, *selected))


FLAGS = dict(searchEnabled=1, matchEnabled=1, filterEnabled=1, orderEnabled=1, orderAsDefault=1,
             exportEnabled=1)


@pytest.mark.parametrize("fields", [
    {"table": ""},
    {"table": None},
    {"table": "nowhere"},  # a table the handle has not reflected
    {"column": "missing"},  # a column its table lacks, without asEnabled
    {"column": None},  # no column at all
])
def test_properties_without_a_reflected_column_never_reach_the_block(sample, fields):
    block, _ = make_block(sample, {"orderNo": {}, "bad": dict(FLAGS, **fields)})
    assert block.select_columns == texts(sample.db, "[o.orderNo]")
    assert (block.search_columns, block.match_columns, block.filter_columns,
            block.orderby_columns, block.export_columns) == ([], [], [], [], block.select_columns)
    assert [p.name for p in block.export_props] == ["orderNo"]


CUSTOMERS = [("customers", {"join": "left join customers on customers.id = o.customerId"})]


@pytest.mark.parametrize("name, fields, select, full", [
    # Renamed: selected under its name, qualified everywhere.
    ("number", {"column": "orderNo"}, '[o.orderNo] as "number"', "[o.orderNo]"),
    ("orderNo", {"asEnabled": 1}, '[o.orderNo] as "orderNo"', "[o.orderNo]"),
    ("custName", {"table": "customers", "column": "name"}, '[customers.name] as "custName"',
     "[customers.name]"),
    # An expression: written as it stands, no search, match, filter or order.
    ("label", {"column": "upper_no", "asEnabled": 1}, '[upper_no] as "label"', None),
    # A dotted name stands for itself.
    ("customers.city", {"table": "customers", "column": "city"},
     '[customers.city] as "customers.city"', "[customers.city]"),
])
def test_select_and_qualified_texts(sample, name, fields, select, full):
    db = sample.db
    block, _ = make_block(sample, {name: dict(FLAGS, **fields)}, joins=CUSTOMERS)
    assert block.select_columns == texts(db, select)
    entries = [] if full is None else texts(db, full)
    assert (block.search_columns, block.match_columns, block.filter_columns) == \
        (entries, entries, entries)
    assert block.orderby_columns == [e + " asc" for e in entries]
    assert block.export_columns == texts(db, select)


def test_select_text_is_added_once(sample):
    """Two lookups into one alias select each lookup column once, though each
    joins on its own property."""
    db = sample.db
    lookup = dict(transTable="customers.id", transColumns="name", transObjectName="c",
                  exportEnabled=1)
    block, _ = make_block(sample, {"customerId": lookup, "deptId": lookup})
    assert block.select_columns == texts(db, "[o.customerId]", '[c.name] as "c.name"',
                                         "[o.deptId]")
    assert block.export_columns == texts(db, '[c.name] as "c.name"', "[o.customerId]",
                                         "[o.deptId]")
    assert [pair[0] for pair in block.join_tables[1:]] == texts(
        db, "left join [customers] [c] on [o.customerId]=[c.id]",
        "left join [customers] [c] on [o.deptId]=[c.id]")


def test_model_joins(sample):
    db = sample.db
    joins = [("customers", {"alias": "cu", "order": 3}),
             ("departments", {"join": "left join departments d on d.code <> $user.orgId",
                              "order": 1}),
             ("orders", {"alias": "o2", "join": "left join orders o2 on o2.id = o.id",
                         "order": 2})]
    block, _ = make_block(sample, {"orderNo": {}}, joins=joins,
                          join_cond={"customers": "A", "departments": "B or C", "o2": "D"},
                          ctx={"user": sample.alice})
    assert block.join_tables == [
        (expand(db, "[orders] [o]"), -1),
        ("left join departments d on d.code <> :user_orgId and (B or C)", 1),
        ("left join orders o2 on o2.id = o.id and (D)", 2),
        # A condition under the table name is not used for a join with an alias.
        (expand(db, "left join [customers]"), 3)]
    assert block.params == {"user_orgId": "org1"}


@pytest.mark.parametrize("model, from_item", [
    ({"alias": "o"}, "[orders] [o]"),
    ({}, "[orders] [orders]"),
    ({"sql": " \n ", "alias": "o"}, "[orders] [o]"),
])
def test_from_item_of_a_table_model(sample, model, from_item):
    block, _ = make_block(sample, {"orderNo": {}}, model=model)
    assert block.join_tables[0] == (expand(sample.db, from_item), -1)


def test_sql_source_model(sample):
    db = sample.db
    block, _ = make_block(
        sample, {"orderNo": {"searchEnabled": 1}, "ghost": {"table": "nowhere", "column": "g"}},
        model={"alias": "v", "sql": " select * from orders where orgId = $user.orgId "},
        ctx={"user": sample.bob})
    assert block.join_tables == [
        ("(select * from orders where orgId = :user_orgId) as v", -1)]
    assert block.params == {"user_orgId": "org2"}
    assert block.select_columns == texts(db, "[v.orderNo]", '[v.g] as "ghost"')
    assert block.search_columns == texts(db, "[v.orderNo]")


LOOKUP = dict(transTable="departments.id", transColumns="name,code", transObjectName="dept",
              searchEnabled=1, matchEnabled=1, filterEnabled=1, exportEnabled=1)


@pytest.mark.parametrize("changes", [
    {"transTable": "departments"}, {"transTable": "a.b.c"}, {"transTable": "nowhere.id"},
])
def test_lookup_that_cannot_join_ends_the_property(sample, changes):
    """No join, no search, match, filter or export entry; its select text and
    default order stay, and the export fallback still exports it."""
    db = sample.db
    block, _ = make_block(sample, {"deptId": dict(LOOKUP, orderEnabled=1, orderAsDefault=1,
                                                  **changes)})
    assert len(block.join_tables) == 1
    assert block.select_columns == texts(db, "[o.deptId]")
    assert block.orderby_columns == texts(db, "[o.deptId] asc")
    assert (block.search_columns, block.match_columns, block.filter_columns) == ([], [], [])
    assert block.export_columns == block.select_columns
    assert [p.name for p in block.export_props] == ["deptId"]


@pytest.mark.parametrize("changes", [{"transTable": None}, {"transColumns": ""}])
def test_property_without_lookup_keeps_its_own_entries(sample, changes):
    db = sample.db
    block, _ = make_block(sample, {"deptId": dict(LOOKUP, **changes)})
    assert len(block.join_tables) == 1
    assert block.search_columns == block.match_columns == block.filter_columns == \
        texts(db, "[o.deptId]")
    assert block.filter_params == [("o", "deptId")]


@pytest.mark.parametrize("changes, selected, search, filter_pair", [
    ({}, ['[dept.name] as "dept.name"', '[dept.code] as "dept.code"'], "dept.name",
     ("dept", "name")),
    ({"transObjectName": ""},
     ['[departments.name] as "departments.name"', '[departments.code] as "departments.code"'],
     "departments.name", ("departments", "name")),
    ({"transColumns": "name, code"}, ['[dept.name] as "dept.name"'], "dept.name",
     ("dept", "name")),
    ({"transColumns": "title,code"}, ['[dept.code] as "dept.code"'], "dept.title",
     ("dept", "title")),
    ({"filterEnabled": 0, "transDict": "d"},
     ['[dept.name] as "dept.name"', '[dept.code] as "dept.code"'], "dept.name",
     ("dept", "name")),
    ({"filterEnabled": 0}, ['[dept.name] as "dept.name"', '[dept.code] as "dept.code"'],
     "dept.name", None),
])
def test_lookup_columns(sample, changes, selected, search, filter_pair):
    db = sample.db
    block, _ = make_block(sample, {"deptId": dict(LOOKUP, **changes)})
    alias = changes.get("transObjectName", "dept") or "departments"
    assert block.join_tables[1] == (expand(
        db, "left join [departments] [%s] on [o.deptId]=[%s.id]" % (alias, alias)), 0)
    assert block.select_columns == texts(db, "[o.deptId]", *selected)
    assert block.export_columns == texts(db, *selected) + texts(db, "[o.deptId]")
    assert block.search_columns == block.match_columns == [search]
    assert block.filter_columns == ([search] if filter_pair else [])
    assert block.filter_params == ([filter_pair] if filter_pair else [])


def test_lookup_join_names_the_property_column(sample):
    """The property side of the ON clause is the property's own column,
    qualified as the FROM clause names the main table; an expression property
    joins on its key."""
    db = sample.db
    block, _ = make_block(sample, {
        "department": dict(LOOKUP, column="deptId"),
        "code": dict(LOOKUP, column="dept_code", asEnabled=1, transObjectName="d2")})
    assert [pair[0] for pair in block.join_tables[1:]] == texts(
        db, "left join [departments] [dept] on [o.deptId]=[dept.id]",
        "left join [departments] [d2] on [o.code]=[d2.id]")


def test_lookup_keys_follow_the_last_join(sample):
    db = sample.db
    joins = [("customers", {"join": "left join customers on customers.id = o.customerId",
                            "order": 10})]
    lookup = dict(LOOKUP, transObjectName=None)
    block, _ = make_block(sample, {"deptId": dict(lookup, transObjectName="d1"),
                                   "customerId": dict(lookup, transObjectName="d2")}, joins=joins)
    assert [pair[1] for pair in block.join_tables] == [-1, 10, 11, 12]
    assert db.query("select %s from %s" % (",".join(block.select_columns),
                                           " ".join(block.sorted_join_tables())))


def test_lookup_columns_are_selected_without_select_enabled(sample):
    db = sample.db
    block, _ = make_block(sample, {"deptId": dict(LOOKUP, selectEnabled=0, exportEnabled=0)})
    assert block.select_columns == texts(db, '[dept.name] as "dept.name"',
                                         '[dept.code] as "dept.code"')
    # Nothing exported: the lookup columns are exported, with no property record.
    assert block.export_columns == block.select_columns
    assert block.export_columns is not block.select_columns
    assert block.export_props == []


def test_export_fallback_leaves_out_id(sample):
    db = sample.db
    block, info = make_block(sample, {"id": {}, "orderNo": {}, "status": {"selectEnabled": 0}})
    assert block.export_columns == texts(db, "[o.id]", "[o.orderNo]")
    assert block.export_props == [info.props["orderNo"]]


def test_export_enabled_without_select(sample):
    block, info = make_block(sample, {"id": {}, "amount": {"selectEnabled": 0,
                                                           "exportEnabled": 1}})
    assert block.select_columns == texts(sample.db, "[o.id]")
    assert block.export_columns == texts(sample.db, "[o.amount]")
    assert block.export_props == [info.props["amount"]]


# Every prop record of a class of its own, a Dict subclass and a plain class in
# turn, each class freed before the next is made: a new class may so take the
# address of the one before, and must not be read as if it were that class.
FRESH_CLASSES = """
    import gc
    from collections.abc import Mapping
    from velmora.db._tessaly import ModelInfo, Tessaly
    from velmora.db.db import Dict

    FIELDS = dict(table="t", name="p", column="p", asEnabled=1, selectEnabled=1)

    class Handle:
        tables = {}
        force_escape_sql = False

        def escape(self, name):
            return name

    class Props(Mapping):
        def __init__(self, n, first):
            self.n, self.count = n, first

        def __len__(self):
            return self.n

        def __iter__(self):
            return iter(range(self.n))

        def __getitem__(self, key):
            gc.collect()
            self.count += 1
            if self.count % 2:
                return type("Record", (Dict,), {"__slots__": ()})(FIELDS)
            cls = type("Plain", (), {"get": lambda self, k, d=None: FIELDS.get(k, d)})
            record = cls()
            vars(record).update(FIELDS)
            return record

    for first in (0, 1):
        info = ModelInfo()
        info.model = Dict(model="m", table="t", alias="v", sql="select 1 as p")
        info.props = Props(200, first)
        block = Tessaly(Handle()).build_sql_blocks(info)
        print(block.select_columns)
"""


def test_records_of_short_lived_classes_are_read_by_their_own_class():
    assert_runs_clean(FRESH_CLASSES, "['p as \"p\"']\n" * 2)
