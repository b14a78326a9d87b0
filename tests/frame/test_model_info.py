"""Model descriptions read from _model, _model_table and _prop."""
import pytest

import velmora.db._tessaly as tessaly
from velmora.db.db import Dict
from velmora.db._tessaly import ModelInfo, Tessaly

from builders import add_model, add_model_table, add_prop, add_role, add_user_role, create_table, hide_prop
from recording import CountingHandle

MODEL_KEYS = ["id", "model", "table", "alias", "where", "groupBy", "orderBy", "sql", "spName",
              "spParams", "distinctEnabled", "uiData", "columns", "displayName"]


@pytest.fixture
def counted(sample):
    handle = CountingHandle(sample.db)
    return Tessaly(handle), handle


def test_sample_description(sample):
    info = Tessaly(sample.db).model_info("order", sample.alice)
    assert isinstance(info, ModelInfo)
    assert isinstance(info.model, Dict) and list(info.model) == MODEL_KEYS
    assert info.model["table"] == "orders" and info.model["alias"] == "o"
    assert info.model["displayName"] == "Orders"
    assert info.main_table is sample.db.tables["orders"]
    assert list(info.tables) == ["customers", "orders", "o", "dept"]
    assert info.tables["dept"] is sample.db.tables["departments"]
    assert [e["table"] for e in info.join_tables] == ["customers"]
    entry = info.join_tables[0]
    assert list(entry) == ["table", "columns", "alias", "join", "order"]
    assert entry["columns"] is None and entry["order"] == 1
    assert list(info.props) == ["id", "orderNo", "customerId", "customerName", "deptId", "amount",
                                "status", "note", "orgId", "createdAt"]
    # An empty dataType is filled from the reflected column; a set one stays.
    types = {name: prop.dataType for name, prop in info.props.items()}
    assert types["id"] == "integer" and types["orderNo"] == "string"
    assert types["createdAt"] == "datetime" and types["amount"] == "string"
    assert info.main_table_name() == "orders"
    assert info.table_name("orders") == "o" and info.table_name("customers") == "customers"
    assert info.db_table("o") is info.db_table("orders") is sample.db.tables["orders"]
    assert info.db_table("customers") is sample.db.tables["customers"]
    assert info.db_table("nothing") is None


def test_hidden_properties_are_left_out_for_that_user_only(sample):
    obj = Tessaly(sample.db)
    assert "note" not in obj.model_info("order", sample.bob).props
    assert "note" in obj.model_info("order", sample.alice).props
    assert "note" in obj.model_info("order").props
    assert "/model/order/2" in obj.cache and "/model/order/" in obj.cache


def test_warm_cache_runs_no_query_and_returns_the_same_object(counted, sample):
    obj, handle = counted
    first = obj.model_info("order", sample.bob)
    count = len(handle.statements)
    assert count == 3  # model, properties, hidden properties
    assert obj.model_info("order", sample.bob) is first
    assert obj.model_info(entity="order", user=sample.bob, session=None) is first
    assert len(handle.statements) == count
    obj.cache_enabled = False
    assert obj.model_info("order", sample.bob) is not first


def test_unknown_model_is_none_and_not_cached(counted):
    obj, handle = counted
    assert obj.model_info("nothing") is None
    assert obj.model_info("nothing") is None
    assert len(handle.statements) == 2 and obj.cache == {}


def test_stored_none_counts_as_a_miss(sample):
    obj = Tessaly(sample.db)
    obj._write_cache("/model/order/1", None)
    assert isinstance(obj.model_info("order", sample.alice), ModelInfo)


def test_model_without_tables_joins_or_props(db):
    add_model(db, "bare", "missing_table", alias="m", columns="")
    db.reflect()
    info = Tessaly(db).model_info("bare")
    assert info.main_table is None and info.join_tables == [] and info.props == {}
    assert info.tables == {} and info.model["columns"] == ""
    assert info.db_table("missing_table") is None


@pytest.mark.parametrize("table, sql, kept", [
    ("later", None, False),
    ("later", "select 1 as x", True),  # an SQL source reads no main table
    ("present", None, True),
    (None, None, True),
    ("", None, True),
])
def test_a_description_lacking_its_named_main_table_is_not_kept(db, table, sql, kept):
    create_table(db, "present", {"a": "str"})
    add_model(db, "m", table, sql=sql)
    obj = Tessaly(db)
    info = obj.model_info("m")
    assert ("/model/m/" in obj.cache) is kept
    assert (obj.model_info("m") is info) is kept
    if not kept:
        # Once the table is there, the model is described with it at once.
        create_table(db, "later", {"b": "str"})
        info = obj.model_info("m")
        assert info.main_table is db.tables["later"] and obj.cache["/model/m/"] is info


def test_join_entries(db):
    create_table(db, "main", {"a": "str"})
    create_table(db, "side", {"b": "str"})
    add_model(db, "m", "main", columns="x,y")
    add_model_table(db, "m", "side", alias="s", columns="", order=2)
    add_model_table(db, "m", "", order=1)
    add_model_table(db, "m", "not_reflected", order=3)
    add_model_table(db, "m", "main", alias="again", order=0)
    info = Tessaly(db).model_info("m")
    assert [(e["table"], e["alias"], e["columns"]) for e in info.join_tables] == [
        ("main", "again", None), ("side", "s", [""])]
    assert info.model["columns"] == ["x", "y"]
    # The main table, registered after the joins, replaces a join of the same name.
    assert list(info.tables) == ["main", "again", "side", "s"]
    assert info.tables["main"] is db.tables["main"]
    assert info.db_table("s") is db.tables["side"]


def test_property_rows(db):
    create_table(db, "main", {"flagEnabled": "bool", "isOpen": "int", "count": "int",
                              "at": "time", "price": "decimal"})
    create_table(db, "look", {"name": "str"})
    add_model(db, "m", "main")
    add_prop(db, "m", "flagEnabled", "main", "flagEnabled")
    add_prop(db, "m", "isOpen", "main", "isOpen")
    add_prop(db, "m", "count", "main", "count")
    add_prop(db, "m", "at", "main", "at")
    add_prop(db, "m", "price", "main", "price")
    add_prop(db, "m", "gone", "main", "no_such_column")
    add_prop(db, "m", "elsewhere", "other", "x")
    add_prop(db, "m", "untabled", "", "x")
    add_prop(db, "m", "lookup", "main", "count", transTable="look.id", transObjectName="main")
    add_prop(db, "m", "badLookup", "main", "count", transTable="look", transObjectName="bl")
    info = Tessaly(db).model_info("m")
    types = {name: prop.dataType for name, prop in info.props.items()}
    assert types == {"flagEnabled": "bool", "isOpen": "bool", "count": "integer", "at": "time",
                     "price": "string", "gone": None, "elsewhere": None, "untabled": None,
                     "lookup": "integer", "badLookup": None}
    # A lookup object name equal to a registered name replaces that table.
    assert info.tables["main"] is db.tables["look"]
    assert "bl" not in info.tables


def test_duplicate_property_names_keep_first_place_and_later_row(db):
    add_model(db, "m", "t")
    add_prop(db, "m", "a", "t", "first")
    add_prop(db, "m", "b", "t", "b")
    add_prop(db, "m", "a", "t", "second")
    props = Tessaly(db).model_info("m").props
    assert list(props) == ["a", "b"] and props["a"].column == "second"


def test_missing_display_name_column_is_a_key_error(db):
    add_model(db, "m", "t")

    class WithoutDisplayName:
        def __init__(self, db):
            self._db = db

        def query(self, sql, /, **params):
            rows = self._db.query(sql, **params)
            for row in rows:
                row.pop("displayName", None)
            return rows

        def __getattr__(self, name):
            return getattr(self._db, name)

    with pytest.raises(KeyError):
        Tessaly(WithoutDisplayName(db)).model_info("m")


def test_description_is_built_with_the_module_dict_of_the_moment(sample, monkeypatch):
    class HostDict(Dict):
        pass

    monkeypatch.setattr(tessaly, "Dict", HostDict)
    assert type(Tessaly(sample.db).model_info("order").model) is HostDict


def test_operations_called_through_the_object_can_be_overridden(sample):
    class Host(Tessaly):
        def acl_prop(self, uid, model, session=None):
            return {"orderNo"}

    assert "orderNo" not in Host(sample.db).model_info("order", sample.alice).props


def test_session_reaches_the_two_queries(sample):
    with sample.db.session() as session:
        info = Tessaly(sample.db).model_info("order", None, session)
    assert "id" in info.props


@pytest.mark.parametrize("read, key", [
    (lambda t, session: t.model_info("order", None, session), "/model/order/"),
    (lambda t, session: t.acl_prop(2, "order", session), "/acl_prop/2/order"),
], ids=["model_info", "acl_prop"])
def test_an_answer_read_in_a_session_is_that_callers_alone(sample, read, key):
    # The session may hold rows it has not committed, and may roll them back.
    t = Tessaly(sample.db)
    with sample.db.session() as session:
        assert read(t, session)
        assert key not in t.cache
    kept = read(t, None)
    assert t.cache[key] is kept
    with sample.db.session() as session:
        assert read(t, session) is kept


def test_empty_model_info():
    info = ModelInfo()
    assert vars(info) == {"model": None, "main_table": None, "tables": {}, "props": {},
                          "join_tables": []}
    assert info.main_table_name() is None
    assert ModelInfo().tables is not info.tables
