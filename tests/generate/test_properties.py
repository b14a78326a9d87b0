"""Property rows generated for one table: the main table, join tables, column
lists with alias entries, and a model over SQL text."""

import logging
import re
import time

import pytest
import sqlalchemy as sa

import builders
from item_tables import ITEM_COLUMNS, comment_or, prop_rows
from table_lock import queued_behind_alter
from velmora.db._tessaly import Tessaly


@pytest.mark.parametrize("name,expected", [
    ("user_name", "UserName"),
    ("order__no", "OrderNo"),
    ("_id", "Id"),
    ("isEnabled", "IsEnabled"),
    ("userID", "UserID"),
    ("u.first_name", "U.firstName"),
    ("", ""),
    ("___", ""),
    ("straße_ǆx", "StraßeǄx"),
    ("ß_x", "SSX"),
])
def test_beautify_display_name(name, expected):
    assert Tessaly.beautify_display_name(name) == expected


def test_beautify_display_name_takes_text_only():
    with pytest.raises(TypeError, match="name must be text"):
        Tessaly.beautify_display_name(b"user_name")


def test_main_table_gets_a_row_per_column(tessaly, tables, model):
    db = tables
    keep = [
        # vanished column, but an alias entry: kept
        builders.add_prop(db, model, "total", "items", "qty * price", asEnabled=1),
        # another table, no table, no column: kept
        builders.add_prop(db, model, "city", "owners", "gone"),
        builders.add_prop(db, model, "loose", None, "gone"),
        builders.add_prop(db, model, "virtual", "items", None),
        # an existing row is left as it is
        builders.add_prop(db, model, "qty", "items", "qty", displayName="Quantity",
                          dataType="text"),
    ]
    builders.add_prop(db, model, "gone", "items", "gone")
    assert tessaly.sync_model(model) == ({"message": "success"}, 200)

    rows = prop_rows(db, model)
    assert set(rows) == {row.name for row in keep} | set(ITEM_COLUMNS)
    for row in keep:
        assert rows[row.name] == row
    added = {name: (r.table, r.column, r.asEnabled, r.dataType, r.displayName)
             for name, r in rows.items() if name in ITEM_COLUMNS and name != "qty"}
    assert added == {
        "id": ("items", "id", None, "integer", "Id"),
        "user_name": ("items", "user_name", None, "string", comment_or(db, "UserName")),
        "isActive": ("items", "isActive", None, "bool", "IsActive"),
        "price": ("items", "price", None, "string", "Price"),
        "createdAt": ("items", "createdAt", None, "datetime", "CreatedAt"),
        "openAt": ("items", "openAt", None, "time", "OpenAt"),
    }


@pytest.mark.parametrize("alias,prefix", [("u", "u"), (None, "owners"), ("", "owners")])
def test_join_table_rows_carry_the_alias(tessaly, tables, model, alias, prefix):
    db = tables
    builders.add_model_table(db, model, "owners", alias=alias, order=1,
                             columns=" user_name, city ,nope, org as name")
    tessaly.sync_model(model)
    rows = prop_rows(db, model)
    joined = {name: (r.table, r.column, r.asEnabled, r.displayName)
              for name, r in rows.items() if name not in ITEM_COLUMNS}
    upper = prefix[0].upper() + prefix[1:]
    assert joined == {
        prefix + ".user_name": ("owners", "user_name", 0, upper + ".userName"),
        prefix + ".city": ("owners", "city", 0, upper + ".city"),
        # an alias entry keeps its bare name
        "name": ("owners", "org", 1, "Name"),
    }
    assert rows[prefix + ".user_name"].dataType == "string"


def test_column_list_with_alias_entries_and_blanks(tessaly, tables):
    db = tables
    builders.add_model(db, "item", "items", columns=(
        " id, user_name ,, qty * 2 AS double_qty , price\u00a0as\tcost,"
        "user_name as name, , nope, a as b as c"))
    kept = builders.add_prop(db, "item", "id", "items", "id", displayName="Key")
    unlisted = builders.add_prop(db, "item", "isActive", "items", "isActive")
    # Same name, another table: a property of the join, left alone.
    other = builders.add_prop(db, "item", "createdAt", "owners", "createdAt")
    assert tessaly.sync_model("item") == ({"message": "success"}, 200)

    rows = prop_rows(db, "item")
    assert {name: (r.table, r.column, r.asEnabled, r.dataType, r.displayName)
            for name, r in rows.items() if name not in ("id", "createdAt")} == {
        "user_name": ("items", "user_name", 0, "string", comment_or(db, "UserName")),
        "double_qty": ("items", "qty * 2", 1, "string", "DoubleQty"),
        "cost": ("items", "price", 1, "string", "Cost"),
        "name": ("items", "user_name", 1, "string", "Name"),
        "b as c": ("items", "a", 1, "string", "B as c"),
    }
    assert rows["id"] == kept
    assert rows["createdAt"] == other
    assert unlisted.name not in rows


@pytest.mark.parametrize("columns", [None, "", [], " ", ["", " \t"], " , ,", [" \u3000 "]])
def test_a_blank_column_list_is_no_list(tessaly, tables, model, columns):
    db = tables
    existing = builders.add_prop(db, model, "qty", "items", "qty")
    with db.session() as s:
        tessaly.generate_table_columns(s, model, db.tables["items"], columns)
    rows = prop_rows(db, model)
    assert set(rows) == set(ITEM_COLUMNS)
    assert rows["qty"] == existing


def test_a_text_column_list_is_split_like_the_models(tessaly, tables, model):
    db = tables
    with db.session() as s:
        tessaly.generate_table_columns(s, model, db.tables["items"], "qty, price as cost")
        tessaly.generate_table_columns(s, model, db.tables["owners"], ["city "], alias="o",
                                       is_main=False)
    assert {name: r.asEnabled for name, r in prop_rows(db, model).items()} == {
        "qty": 0, "cost": 1, "o.city": 0}


@pytest.mark.parametrize("columns,message", [
    (("qty",), "column list must be a list of texts or one text, not tuple"),
    ({"qty": 1}, "not dict"),
    (7, "not int"),
    (["qty", 7], "column list entry must be text, not int"),
    (["qty", None], "not NoneType"),
])
def test_other_column_lists_are_refused(tessaly, tables, model, columns, message):
    db = tables
    with db.session() as s:
        with pytest.raises(TypeError, match=message):
            tessaly.generate_table_columns(s, model, db.tables["items"], columns)
    assert prop_rows(db, model) == {}


@pytest.mark.parametrize("entry", [
    "qty\u3000AS\u2003total",
    "qty\tAs\ntotal",
    "qty a\u017f total",       # LATIN SMALL LETTER LONG S matches "s" when case is ignored
    "qty\u200bas\u200btotal",  # ZERO WIDTH SPACE is no white space
    "qtyas total",
    "qty as",
    "as total",
])
def test_alias_entries_are_found_as_pythons_re_finds_them(tessaly, tables, model, entry):
    db = tables
    with db.session() as s:
        tessaly.generate_table_columns(s, model, db.tables["items"], [entry], is_main=False)
    rows = prop_rows(db, model)
    parts = re.split(r"[\s]+as[\s]+", entry.strip(), maxsplit=1, flags=re.I)
    if len(parts) == 2:
        assert [(r.name, r.column, r.asEnabled) for r in rows.values()] == [
            (parts[1], parts[0], 1)]
    else:
        assert rows == {}


def test_sql_source_model(tessaly, tables):
    db = tables
    builders.add_model(db, "report", "item_report", alias="r", sql=(
        "select i.id, i.user_name, i.qty * 2 as twice from items i "
        "where i.qty > :minimum and i.user_name <> ':x'"), columns="id,twice,user_name as who")
    builders.add_prop(db, "report", "user_name", "r", "user_name")
    assert tessaly.sync_model("report") == ({"message": "success"}, 200)
    rows = prop_rows(db, "report")
    assert {name: (r.table, r.column, r.asEnabled) for name, r in rows.items()} == {
        "id": ("r", "id", 0), "twice": ("r", "twice", 0), "who": ("r", "user_name", 1)}
    assert rows["id"].dataType == "integer"


@pytest.mark.parametrize("sql", [None, "", "select nothing from nowhere"])
def test_sql_model_without_usable_sql_changes_nothing(tessaly, tables, sql):
    db = tables
    builders.add_model(db, "report", "item_report", sql=sql)
    row = builders.add_prop(db, "report", "gone", "item_report", "gone")
    assert tessaly.sync_model("report") == ({"message": "success"}, 200)
    assert prop_rows(db, "report") == {"gone": row}


def test_join_table_is_read_from_the_handle_not_a_lookup_of_that_name(tessaly, tables, model):
    db = tables
    builders.create_table(db, "regions", {"city": "int", "code": "str"})
    builders.add_model_table(db, model, "owners", order=1, columns="user_name,orgId")
    # A lookup whose object name is the join table's name.
    builders.add_prop(db, model, "region", "items", "qty", transTable="regions.id",
                      transColumns="code", transObjectName="owners")
    assert tessaly.model_info(model).tables["owners"].name == "regions"
    tessaly.sync_model(model)
    rows = prop_rows(db, model)
    assert (rows["owners.orgId"].table, rows["owners.orgId"].column) == ("owners", "orgId")
    assert rows["owners.user_name"].dataType == "string"


# Texts longer than the 255 characters of the _prop columns they go to.
LONG_COMMENT = "".join("note %03d; " % i for i in range(30))  # 300 characters
LONG_EXPRESSION = "id" + " + 1" * 75
LONG_NAME = "n" * 300


@pytest.fixture
def note_model(tables):
    """Model "note" over notes(id, body), body commented with LONG_COMMENT,
    listing an alias entry of a long expression and one of a long name."""
    db = tables
    md = sa.MetaData()
    sa.Table("notes", md, sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("body", sa.String(40), comment=LONG_COMMENT))
    md.create_all(db.engine)
    builders.add_model(db, "note", "notes", columns="id,body,%s as long_expr,id * 2 as %s"
                       % (LONG_EXPRESSION, LONG_NAME))
    return "note"


def test_texts_too_long_for_their_prop_column(tessaly, tables, note_model, caplog):
    db = tables
    with caplog.at_level(logging.WARNING, logger="velmora.db._tessaly"):
        assert tessaly.sync_model(note_model) == ({"message": "success"}, 200)
    rows = prop_rows(db, note_model)
    warnings = [r.getMessage() for r in caplog.records]
    if db.dialect_name == "sqlite":
        # SQLite keeps any length (and no comment): everything is stored whole.
        assert set(rows) == {"id", "body", "long_expr", LONG_NAME}
        assert rows["long_expr"].column == LONG_EXPRESSION and warnings == []
        return
    # The display name is cut to fit; a row whose column or name does not fit
    # is passed over with a warning, and the others are generated.
    assert set(rows) == {"id", "body"}
    assert rows["body"].displayName == LONG_COMMENT[:255]
    assert warnings == [
        "model note: property long_expr passed over, its column of 302 characters is longer "
        "than the 255 that _prop.column holds",
        "model note: property %s passed over, its name of 300 characters is longer than the "
        "255 that _prop.name holds" % LONG_NAME,
    ]


@pytest.mark.mariadb_only
def test_the_limits_are_the_reflected_prop_columns(tessaly, tables, note_model):
    db = tables
    db.execute("alter table _prop modify " + db.escape("displayName") + " varchar(40)")
    assert tessaly.sync_model(note_model) == ({"message": "success"}, 200)
    assert prop_rows(db, note_model)["body"].displayName == LONG_COMMENT[:40]


@pytest.mark.mariadb_only
def test_a_slow_sql_source_cannot_hold_the_sync(tessaly, tables):
    db = tables
    builders.add_model(db, "report", "item_report",
                       sql="select sleep(30) as pause, (select count(*) from items) as total")
    started = time.monotonic()
    assert tessaly.sync_model("report") == ({"message": "success"}, 200)
    assert time.monotonic() - started < 5
    assert set(prop_rows(db, "report")) == {"pause", "total"}

    # A source whose table is locked ends the sync with a clear error after
    # the handle's bound, and nothing is written.
    builders.add_model(db, "waiting", "item_waiting", sql="select qty from items")
    db.query_meta_lock_wait = 1
    with queued_behind_alter(db, "items"):
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="waited more than 1 s for a lock"):
            tessaly.sync_model("waiting")
        assert time.monotonic() - started < 5
    assert prop_rows(db, "waiting") == {}
