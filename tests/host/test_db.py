"""The database handle and its sessions, on the configured database."""

import datetime
import decimal
import gc
import pickle
import random
import re
import time
import weakref

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql

import builders
from table_lock import queued_behind_alter
from velmora.db.db import (Column, Database, Dict, Page, Row, Session, rewrite_sql,
                           statement_shape)


@pytest.fixture
def items(db):
    """Table items(id, name, qty, price, note) with five rows."""
    builders.create_table(db, "items", {"name": "str", "qty": "int", "price": "decimal",
                                        "note": "text"})
    db.add_many("items", [{"name": "n%d" % i, "qty": i, "price": "1.50", "note": None}
                          for i in range(1, 6)])
    return db.tables["items"]


def names(rows):
    return [r["name"] for r in rows]


# --------------------------------------------------------------------------
# Dict, Row, Page


class TestDict:
    def test_attribute_and_key_access(self):
        d = Dict({"a": 1}, b=2)
        d.c = 3
        d["d"] = 4
        assert (d.a, d["b"], d.c, d.d) == (1, 2, 3, 4)
        assert d.get("missing") is None

    def test_missing_attribute_is_attribute_error(self):
        d = Dict()
        assert not hasattr(d, "x")
        assert getattr(d, "x", "dflt") == "dflt"
        with pytest.raises(AttributeError):
            d.x
        with pytest.raises(AttributeError):
            del d.x

    @pytest.mark.parametrize("value, truth", [(Dict(), False), (Dict(a=None), True)])
    def test_truth(self, value, truth):
        assert bool(value) is truth

    def test_copy_update_and_pickle_keep_type(self):
        r = Row({"mt.table": "x"})
        r.update({"extra": 1})
        assert type(r.copy()) is Row and r.copy() == r
        back = pickle.loads(pickle.dumps(r))
        assert type(back) is Row and back == r and back["mt.table"] == "x"

    def test_page_fields(self):
        p = Page([Row(a=1)], 2, 10, 11)
        assert (p.data, p.page, p.limit, p.total) == ([{"a": 1}], 2, 10, 11)


# --------------------------------------------------------------------------
# construction


class TestConstruction:
    def test_in_memory_default_and_tables_reflected(self):
        mem = Database()
        try:
            mem.execute("create table t (id integer primary key, v text)")
            assert "t" not in mem.tables
            mem.reflect()
            assert mem.tables["t"].c.v is not None
            assert mem.add("t", {"v": "x"}) == {"id": 1, "v": "x"}
            assert mem.query("select v from t") == [{"v": "x"}]
        finally:
            mem.dispose()

    def test_tables_reflected_at_construction(self, db, db_url):
        other = Database(db_url)
        try:
            assert "_prop" in other.tables and "_seq_value" in other.tables
            assert other.dialect_name == db.dialect_name
            assert other.is_mssql() is False and other.force_escape_sql is False
        finally:
            other.dispose()


# --------------------------------------------------------------------------
# query, query_one, execute


class TestQuery:
    def test_rows_in_order_as_rows(self, db, items):
        rows = db.query("select id, name, qty from items order by id")
        assert type(rows) is list and all(type(r) is Row for r in rows)
        assert names(rows) == ["n1", "n2", "n3", "n4", "n5"]
        assert rows[0].qty == 1 and list(rows[0]) == ["id", "name", "qty"]

    def test_empty_result_is_falsy_list(self, db, items):
        assert db.query("select * from items where qty > :q", q=99) == []

    def test_label_with_a_dot_is_kept(self, db, items):
        rows = db.query('select i.name as "i.name", i.qty as "x.y.z" from items i where i.id = 1')
        assert rows == [{"i.name": "n1", "x.y.z": 1}]

    def test_unused_keyword_ignored_missing_one_is_error(self, db, items):
        assert names(db.query("select name from items where qty = :q", q=2, unused=1,
                              other="x")) == ["n2"]
        with pytest.raises(sa.exc.StatementError):
            db.query("select name from items where qty = :q", unused=1)

    def test_statement_text_is_positional_only(self, db):
        # A bind value called "sql" cannot collide with the statement text.
        assert db.query("select :sql as v", sql="bound") == [{"v": "bound"}]

    @pytest.mark.parametrize("literal", ["12:30", "a :name b", "::x", "x\\:y"])
    def test_colons_in_literals_are_not_placeholders(self, db, literal):
        quoted = "'" + literal.replace("'", "''") + "'"
        if db.dialect_name == "mysql":
            quoted = quoted.replace("\\", "\\\\")
        assert db.query_one("select %s as v" % quoted) == {"v": literal}

    def test_keywords_after_a_dot(self, db):
        builders.add_model(db, "m", "orders")
        builders.add_model_table(db, "m", "customers", alias="c", join="left join x", order=2)
        row = db.query_one(
            'select _model.*, mt.table as "mt.table", mt.columns as "mt.columns", '
            'mt.join as "mt.join", mt.alias as "mt.alias", mt.order as "mt.order" '
            "from _model left join _model_table mt on _model.model = mt.model "
            "where _model.model=:model order by mt.order asc", model="m")
        assert row["mt.table"] == "customers" and row["mt.join"] == "left join x"
        assert row["mt.order"] == 2 and row["mt.alias"] == "c" and row["table"] == "orders"
        builders.grant_data(db, builders.add_role(db, "r"), "m", cond="1=1", join="j", order=5)
        acl = db.query("select distinct a.cond, a.join, a.model, a.name, a.order "
                       "from _acl_data a where a.model = :model", model="m")
        assert acl == [{"cond": "1=1", "join": "j", "model": "m", "name": "m", "order": 5}]

    def test_query_one(self, db, items):
        assert db.query_one("select name from items order by id desc") == {"name": "n5"}
        assert db.query_one("select name from items where id = :id", id=999) is None

    def test_execute_gives_rowcount(self, db, items):
        assert db.execute("update items set note = :n where qty <= :q", n="x", q=3) == 3
        assert db.query_one("select count(*) as c from items where note = 'x'")["c"] == 3

    def test_statement_text_is_cached(self, db, items):
        sql = "select name from items where id = :id"
        db.query(sql, id=1)
        before = db._prepare.cache_info().hits
        db.query(sql, id=2)
        assert db._prepare.cache_info().hits == before + 1

    def test_non_text_statement_is_type_error(self, db):
        with pytest.raises(TypeError):
            db.query(123)


# --------------------------------------------------------------------------
# paging


class TestQueryPage:
    SQL = "select id, name from items order by id"

    @pytest.mark.parametrize("page, limit, expected", [
        (1, 2, ["n1", "n2"]),
        (2, 2, ["n3", "n4"]),
        (3, 2, ["n5"]),
        (4, 2, []),
        (1, 20, ["n1", "n2", "n3", "n4", "n5"]),
        ("2", "3", ["n4", "n5"]),
        (2.0, 3, ["n4", "n5"]),
        (1, 0, []),
    ])
    def test_pages(self, db, items, page, limit, expected):
        p = db.query_page(self.SQL, page=page, limit=limit)
        assert names(p.data) == expected
        assert (p.page, p.limit, p.total) == (int(page), int(limit), 5)

    def test_count_only_when_asked(self, db, items):
        assert db.query_page(self.SQL, page=1, limit=2, do_count=0).total is None
        assert db.query_page(self.SQL, page=1, limit=2, do_count=None).total is None

    def test_bind_values_reach_page_and_count(self, db, items):
        p = db.query_page("select name from items where qty >= :q order by id", page=1,
                          limit=2, q=3, unused=0)
        assert names(p.data) == ["n3", "n4"] and p.total == 3

    @pytest.mark.parametrize("page, limit", [
        (0, 10), (-1, 10), (1, -1), ("abc", 10), (1, "x"), (None, 10), (1, None), ("1.5", 2),
    ])
    def test_bad_page_or_limit(self, db, items, page, limit):
        with pytest.raises(ValueError, match="page|limit"):
            db.query_page(self.SQL, page=page, limit=limit)

    def test_count_of_grouped_and_distinct_statements(self, db, items):
        grouped = db.query_page("select qty % 2 as odd, count(*) as n from items group by qty % 2",
                                page=1, limit=10)
        assert grouped.total == 2
        distinct = db.query_page("select distinct price from items", page=1, limit=10)
        assert distinct.total == 1

    @pytest.mark.parametrize("tail", [";", " ;  \n", "\n-- trailing comment"])
    def test_paged_and_counted_text_tolerates_tails(self, db, items, tail):
        p = db.query_page(self.SQL + tail, page=2, limit=4)
        assert names(p.data) == ["n5"] and p.total == 5

    def test_sql_page_and_count_texts(self, db):
        assert db.sql_page("select 1", 3, 10).endswith("LIMIT 10 OFFSET 20")
        with pytest.raises(ValueError):
            db.sql_page("select 1", 0, 10)
        assert db.query_one(db.sql_count("select 1 as a union all select 2")) == {"total": 2}


# --------------------------------------------------------------------------
# writes


class TestWrites:
    def test_add_returns_stored_row_and_ignores_other_keys(self, db, items):
        row = db.add("items", {"name": "new", "qty": 7, "price": "2.25", "displayName": "x",
                               "dept.name": "y"})
        assert row["id"] == 6 and row["name"] == "new" and row["qty"] == 7
        assert decimal.Decimal(str(row["price"])) == decimal.Decimal("2.25")
        assert set(row) == {"id", "name", "qty", "price", "note"}
        assert db.query_one("select name from items where id = 6") == {"name": "new"}

    def test_add_with_explicit_id_and_with_no_columns(self, db, items):
        assert db.add("items", {"id": 50, "name": "x"})["id"] == 50
        empty = db.add("items", {"unrelated": 1})
        assert empty["name"] is None and empty["id"] > 50

    def test_add_to_a_table_reflected_on_demand(self, db):
        db.execute("create table late (id integer primary key auto_increment, v varchar(10))"
                   if db.dialect_name == "mysql" else
                   "create table late (id integer primary key autoincrement, v varchar(10))")
        assert "late" not in db.tables
        assert db.add("late", {"v": "a"}) == {"id": 1, "v": "a"}
        assert "late" in db.tables

    def test_add_to_a_missing_table(self, db):
        with pytest.raises(sa.exc.NoSuchTableError):
            db.add("no_such_table", {"v": 1})

    @pytest.mark.parametrize("rows, count", [
        ([], 0),
        ([{"name": "a"}], 1),
        ([{"name": "a", "qty": 1}, {"name": "b", "qty": 2}, {"name": "c"}, {"zzz": 1},
          {"qty": 9, "name": "d", "extra": "ignored"}], 5),
    ])
    def test_add_many(self, db, items, rows, count):
        assert db.add_many("items", tuple(rows)) == count
        total = db.query_one("select count(*) as c from items")["c"]
        assert total == 5 + count
        added = db.query("select name, qty from items where id > 5 order by id")
        assert [(r["name"], r["qty"]) for r in added] == [
            (r.get("name"), r.get("qty")) for r in rows]

    def test_merge_updates_columns_only(self, db, items):
        assert db.merge("items", {"id": 2, "qty": 20, "label": "not a column"}) == 1
        assert db.query_one("select name, qty from items where id = 2") == {"name": "n2",
                                                                            "qty": 20}
        assert db.merge("items", {"id": 999, "qty": 1}) == 0
        assert db.merge("items", {"id": 2}) == 0

    def test_merge_needs_id(self, db, items):
        with pytest.raises(ValueError, match="id"):
            db.merge("items", {"qty": 1})

    def test_update_many_on_id_and_on_other_keys(self, db, items):
        assert db.update_many("items", [{"id": 1, "qty": 10, "x": 0}, {"id": 3, "note": "n"}]) == 2
        assert db.update_many("items", [{"name": "n5", "qty": 50}], keys=["name"]) == 1
        assert db.update_many("items", [{"name": "n4", "qty": 40}], keys="name") == 1
        rows = db.query("select id, qty, note from items order by id")
        assert [r["qty"] for r in rows] == [10, 2, 3, 40, 50]
        assert rows[2]["note"] == "n"

    @pytest.mark.parametrize("rows, keys, match", [
        ([{"id": 1, "qty": 5}, {"qty": 6}], None, "row 1 has no value for key 'id'"),
        ([{"id": 1, "qty": 5}], ["nope"], "not a column"),
        ([{"id": 1, "qty": 5}], [], "at least one key"),
    ])
    def test_update_many_rejects_before_writing(self, db, items, rows, keys, match):
        with pytest.raises(ValueError, match=match):
            db.update_many("items", rows, keys=keys)
        assert db.query_one("select qty from items where id = 1") == {"qty": 1}

    def test_batches_are_all_or_nothing(self, db, items):
        with pytest.raises(sa.exc.IntegrityError):
            db.add_many("items", [{"id": 10, "name": "a"}, {"id": 11, "name": "b"},
                                  {"id": 10, "name": "c"}])
        # The second row takes the first one's id: the first row stays unwritten.
        with pytest.raises(sa.exc.IntegrityError):
            db.update_many("items", [{"name": "n1", "qty": 100}, {"name": "n2", "id": 1}],
                           keys=["name"])
        rows = db.query("select id, name, qty from items order by id")
        assert [(r["id"], r["name"], r["qty"]) for r in rows] == [
            (i, "n%d" % i, i) for i in range(1, 6)]

    def test_updates_write_only_the_columns_a_row_carries(self, db, items):
        db.update_many("items", [{"id": 1, "qty": 10}, {"id": 2, "note": "x"},
                                 {"id": 3, "name": "c", "qty": 30}])
        db.merge("items", {"id": 4, "note": "y"})
        rows = db.query("select name, qty, note from items order by id")
        assert [(r["name"], r["qty"], r["note"]) for r in rows] == [
            ("n1", 10, None), ("n2", 2, "x"), ("c", 30, None), ("n4", 4, "y"), ("n5", 5, None)]

    @pytest.fixture
    def updates_sent(self, db):
        """The number of parameter sets of each UPDATE the handle sends."""
        sent = []

        def record(_conn, _cursor, statement, parameters, _context, executemany):
            if statement.lstrip().upper().startswith("UPDATE"):
                sent.append(len(parameters) if executemany else 1)

        sa.event.listen(db.engine, "before_cursor_execute", record)
        return sent

    def test_adjacent_rows_setting_the_same_columns_share_one_statement(
            self, db, items, updates_sent):
        rows = [{"id": 1, "qty": 10}, {"qty": 20, "id": 2}, {"id": 3, "qty": 30, "x": 0},
                {"id": 4}, {"id": 4, "qty": 40},             # sets nothing; the run goes on
                {"id": 5, "note": "a"},                      # another set of columns
                {"id": 1, "qty": 11, "note": "b"}, {"id": 5, "qty": 50}]
        assert db.update_many("items", rows) == 7
        assert updates_sent == [4, 1, 1, 1]
        # In the order of the rows: the later row wins on the same record.
        assert [(r["qty"], r["note"]) for r in db.query("select qty, note from items order by id")] \
            == [(11, "b"), (20, None), (30, None), (40, None), (50, "a")]
        del updates_sent[:]
        assert db.merge("items", {"id": 2, "qty": 21}) == 1
        assert db.update_many("items", [{"id": 2, "qty": 22}] * 3) == 3
        assert updates_sent == [1, 3]

    def test_rows_matched_count_unchanged_and_repeated_rows(self, db, items):
        # An unchanged row still counts (MariaDB reports found rows, not changed ones).
        assert db.update_many("items", [{"id": 1, "qty": 1}, {"id": 2, "qty": 2},
                                        {"id": 2, "qty": 2}, {"id": 99, "qty": 0}]) == 3
        assert db.merge("items", {"id": 3, "qty": 3, "name": "n3"}) == 1
        # One row whose key matches every record counts each of them.
        assert db.update_many("items", [{"price": "1.50", "note": "all"}], keys="price") == 5

    def test_updated_values_are_stored_as_inserted_ones(self, db):
        builders.create_table(db, "typed", {"d": "date", "dt": "datetime", "n": "decimal",
                                            "b": "bool", "f": "float", "t": "text"})
        values = {"d": datetime.date(2024, 5, 6), "dt": datetime.datetime(2024, 5, 6, 7, 8, 9),
                  "n": decimal.Decimal("2.25"), "b": True, "f": 1.5, "t": "é \u4e2d"}
        db.add("typed", values)
        db.add("typed", {})
        assert db.update_many("typed", [dict(values, id=2)]) == 1
        raw = [tuple(r.values())[1:] for r in db.query(
            "select id, " + ", ".join(map(db.escape, values)) + " from typed order by id")]
        assert raw[0] == raw[1]
        # A value the column's type refuses is the same error as on any
        # statement, and the rows before it in the batch are not written.
        later = datetime.datetime(2025, 1, 2, 3, 4, 5)
        with pytest.raises(sa.exc.StatementError):
            db.update_many("typed", [{"id": 1, "f": 9.5}, {"id": 2, "f": 8.5, "dt": later},
                                     {"id": 1, "f": 7.5, "dt": "not a time"}])
        assert [r["f"] for r in db.query("select f from typed order by id")] == [1.5, 1.5]

    def test_keys_that_are_not_text_are_not_columns(self, db, items):
        row = {"name": "k", None: 1, 2: "x", ("qty",): 3}
        assert db.add("items", row)["name"] == "k"
        assert db.add_many("items", [row]) == 1
        assert db.merge("items", {"id": 1, "qty": 9, None: 0}) == 1
        assert db.update_many("items", [{"id": 2, "qty": 8, 5: 5}]) == 1
        with pytest.raises(ValueError, match="not a column"):
            db.update_many("items", [{"id": 2, "qty": 8}], keys=[None])
        assert [r["qty"] for r in db.query("select qty from items order by id")][:2] == [9, 8]

    def test_values_of_common_types_round_trip(self, db):
        builders.create_table(db, "typed", {"d": "date", "dt": "datetime", "f": "float",
                                            "b": "bool", "t": "text"})
        d, dt = datetime.date(2024, 5, 6), datetime.datetime(2024, 5, 6, 7, 8, 9)
        row = db.add("typed", {"d": d, "dt": dt, "f": 1.5, "b": True, "t": "é \u4e2d"})
        assert (row["d"], row["dt"], row["f"], bool(row["b"]), row["t"]) == (
            d, dt, 1.5, True, "é \u4e2d")


    @pytest.fixture
    def docs(self, db):
        """docs(id varchar primary key, title): ids that MariaDB reads as 0
        and 7 beside "0" and "7"."""
        md = sa.MetaData()
        sa.Table("docs", md, sa.Column("id", sa.String(20), primary_key=True),
                 sa.Column("title", sa.String(20)))
        md.create_all(db.engine)
        db.reflect()
        db.add_many("docs", [{"id": id, "title": "t"} for id in ("c0ffee", "x1", "0", "7abc",
                                                                  "7", "5b2f-aa")])
        return db

    def test_a_number_meets_a_text_key_as_the_text_sqlite_compares_it_as(self, docs):
        db = docs

        def titles():
            return {r["id"]: r["title"] for r in db.query("select id, title from docs")}

        assert db.merge("docs", {"id": 0, "title": "merged"}) == 1
        assert db.update_many("docs", [{"id": 7, "title": "many"}, {"id": False,
                                                                    "title": "false"}]) == 2
        assert db.update_many("docs", [{"id": 7.0, "title": "x"}, {"id": float("nan"),
                                                                   "title": "x"}]) == 0
        assert titles() == {"c0ffee": "t", "x1": "t", "0": "false", "7abc": "t", "7": "many",
                            "5b2f-aa": "t"}
        assert db.delete("docs", 0) == 1 and db.delete("docs", 5) == 0
        assert sorted(titles()) == ["5b2f-aa", "7", "7abc", "c0ffee", "x1"]
        # The row read back after an insert is the one inserted.
        assert db.add("docs", {"id": 0, "title": "new"}) == {"id": "0", "title": "new"}

    # (key, the items of ids 1 to 5 it names): SQLite reads a text compared
    # with a numeric key as the number it spells out, and no other; a NaN or
    # an infinity names nothing.
    NUMERIC_KEYS = [("1abc", []), ("0x1", []), ("", []), (b"1", []), (float("nan"), []),
                    (float("-inf"), []), (" 1", [1]), ("1.0", [1]), ("+1e0", [1]), (1.0, [1])]

    @pytest.mark.parametrize("key, named", NUMERIC_KEYS)
    def test_a_key_meets_a_numeric_column_as_sqlite_compares_it(self, db, items, key, named):
        qty = [r["qty"] for r in db.query("select qty from items order by id")]
        assert db.merge("items", {"id": key, "qty": 0}) == len(named)
        assert db.update_many("items", [{"id": key, "qty": 0}]) == len(named)
        changed = [r["id"] for r, before in zip(db.query("select id, qty from items order by id"),
                                                 qty) if r["qty"] != before]
        assert changed == named
        assert db.delete("items", key) == len(named)

    def test_a_key_bound_as_none_deletes_no_row_without_one(self, db):
        """A NaN, bound as NULL, equals no row: not even one whose id is NULL."""
        md = sa.MetaData()
        sa.Table("notes", md, sa.Column("id", sa.String(10)), sa.Column("body", sa.String(10)))
        md.create_all(db.engine)
        db.reflect()
        db.add_many("notes", [{"id": None, "body": "a"}, {"id": "k", "body": "b"}])
        assert db.delete("notes", float("nan")) == 0
        assert len(db.query("select * from notes")) == 2

    def test_a_key_meets_a_binary_column_as_its_bytes(self, db):
        """On MariaDB a number is the bytes of the text SQLite writes for it,
        a text the bytes of its UTF-8 text; SQLite compares neither with a
        byte string, and a byte string finds itself on both."""
        md = sa.MetaData()
        sa.Table("blobs", md, sa.Column("id", sa.LargeBinary().with_variant(
            mysql.VARBINARY(20), "mysql"), primary_key=True),
            sa.Column("title", sa.String(20)))
        md.create_all(db.engine)
        db.reflect()
        db.add_many("blobs", [{"id": key, "title": "t"} for key in (b"c0ffee", b"x1", b"0")])
        assert db.add("blobs", {"id": b"7.0", "title": "t"})["id"] == b"7.0"
        assert db.merge("blobs", {"id": b"c0ffee", "title": "bytes"}) == 1
        on_mariadb = db.dialect_name == "mysql"
        assert db.update_many("blobs", [{"id": 0, "title": "zero"},
                                        {"id": 7.0, "title": "seven"}]) == (2 if on_mariadb else 0)
        if on_mariadb:  # SQLite's own blob binding takes no text
            assert db.merge("blobs", {"id": "x1", "title": "text"}) == 1
        assert db.delete("blobs", 0) == (1 if on_mariadb else 0)
        assert db.delete("blobs", 5) == 0
        titles = {bytes(r["id"]): r["title"] for r in db.query("select * from blobs")}
        assert titles == ({b"c0ffee": "bytes", b"x1": "text", b"7.0": "seven"} if on_mariadb else
                          {b"c0ffee": "bytes", b"x1": "t", b"0": "t", b"7.0": "t"})

    def test_a_replaced_schema_is_not_kept_by_compiled_statements(self, db):
        builders.create_table(db, "stock", {"name": "str", "qty": "int"})
        db.add("stock", {"name": "a"})
        db.add_many("stock", [{"name": "b"}, {"name": "c"}])
        db.merge("stock", {"id": 1, "qty": 10})
        db.update_many("stock", [{"id": 2, "qty": 20}])
        db.delete("stock", 3)
        replaced = weakref.ref(db.metadata)
        table = weakref.ref(db.tables["stock"])
        db.reflect()
        gc.collect()
        assert replaced() is None and table() is None
        # The statements of the new tables are compiled afresh.
        assert db.merge("stock", {"id": 1, "qty": 11}) == 1
        assert [r["qty"] for r in db.query("select qty from stock order by id")] == [11, 20]


# --------------------------------------------------------------------------
# sessions


class TestSession:
    def test_truthy_and_commits(self, db, items):
        with db.session() as s:
            assert s and isinstance(s, Session)
            added = s.add("items", {"name": "s1", "junk": 1})
            assert s.query_one("select name from items where id = :id", id=added["id"]) == {
                "name": "s1"}
            assert db.query_one("select name from items where id = :id", id=added["id"],
                                session=s) == {"name": "s1"}
        assert db.query_one("select name from items where id = :id", id=added["id"]) == {
            "name": "s1"}

    def test_error_rolls_back_everything_and_reraises(self, db, items):
        with pytest.raises(RuntimeError, match="boom"):
            with db.session() as s:
                s.add("items", {"name": "gone"})
                s.merge("items", {"id": 1, "name": "changed"})
                s.delete("items", 2)
                raise RuntimeError("boom")
        assert names(db.query("select name from items order by id")) == [
            "n1", "n2", "n3", "n4", "n5"]

    def test_statement_error_loses_nothing_committed(self, db, items):
        with db.session() as s:
            s.add("items", {"name": "committed"})
        with pytest.raises(sa.exc.DBAPIError):
            with db.session() as s:
                s.execute("update items set qty = 0")
                s.add("items", {"name": "pending"})
                s.execute("select * from no_such_table")
        rows = db.query("select name, qty from items order by id")
        assert names(rows) == ["n1", "n2", "n3", "n4", "n5", "committed"]
        assert [r["qty"] for r in rows[:5]] == [1, 2, 3, 4, 5]

    def test_handle_writes_join_the_session(self, db, items):
        with pytest.raises(KeyError):
            with db.session() as s:
                db.add("items", {"name": "a"}, session=s)
                db.add_many("items", [{"name": "b"}], session=s)
                db.merge("items", {"id": 1, "name": "x"}, session=s)
                db.update_many("items", [{"id": 2, "name": "y"}], session=s)
                assert db.query_page("select name from items order by id", page=2, limit=5,
                                     session=s).data == [{"name": "a"}, {"name": "b"}]
                raise KeyError("undo")
        assert names(db.query("select name from items order by id")) == [
            "n1", "n2", "n3", "n4", "n5"]

    def test_session_operations(self, db, items):
        with db.session() as s:
            assert s.execute("update items set note = :n where id in (1, 2)", n="z") == 2
            assert s.delete("items", 3) == 1 and s.delete("items", 3) == 0
            assert s.merge("items", {"id": 4, "name": "four"}) == 1
            assert s.add_many("items", [{"name": "m"}]) == 1
            assert s.update_many("items", [{"id": 5, "qty": 0}]) == 1
            assert names(s.query("select name from items where note = 'z' order by id")) == [
                "n1", "n2"]
        assert names(db.query("select name from items order by id")) == [
            "n1", "n2", "four", "n5", "m"]

    def test_falsy_session_means_none(self, db, items):
        assert db.query_one("select name from items where id = 1", session=None) == {"name": "n1"}

    def test_foreign_or_stale_sessions_are_refused(self, db, db_url, items):
        other = Database(db_url)
        try:
            with other.session() as foreign:
                with pytest.raises(ValueError, match="another Database"):
                    db.query("select 1 as x", session=foreign)
        finally:
            other.dispose()
        with pytest.raises(TypeError):
            db.query("select 1 as x", session=object())
        with db.session() as s:
            pass
        with pytest.raises(ValueError, match="closed"):
            s.query("select 1 as x")

    def test_query_meta(self, db, items):
        with db.session() as s:
            meta = s.query_meta("select i.id, i.name, i.qty * 2 as twice from items i")
            assert list(meta) == ["id", "name", "twice"]
            assert meta["name"].name == "name" and meta["name"].comment is None
            assert isinstance(meta["id"].type, sa.Integer)
            assert isinstance(meta["name"].type, sa.String)
            assert all(isinstance(c, Column) for c in meta.values())

    @pytest.fixture
    def row_counter(self, db, items):
        """(an SQL expression that counts the rows it is evaluated for, a
        function giving that count within a session)."""
        if db.dialect_name == "mysql":
            return "(@n := @n + 1)", lambda s: s.query_one("select @n as n")["n"] or 0
        calls = []

        def register(dbapi_connection, _record):
            dbapi_connection.create_function("tick", 1, lambda v: calls.append(v) or 1)

        sa.event.listen(db.engine, "connect", register)
        db.engine.dispose()
        return "tick(i.id)", lambda s: len(calls)

    @pytest.mark.parametrize("sql", [
        "select i.id, i.name, {count} as k from items i where i.qty > :minimum",
        "select i.name, {count} as k, count(*) as c from items i where i.qty in (:a, :b) "
        "group by i.name",
        "select x.id, x.name, x.k from (select i.id, i.name, {count} as k from items i "
        "where i.name <> ':x') x union select 1, 'one', 1",
    ])
    def test_query_meta_reads_no_row_and_binds_none(self, db, items, row_counter, sql):
        count, counted = row_counter
        with db.session() as s:
            if db.dialect_name == "mysql":
                s.execute("set @n = 0")
            assert db.query_one("select count(*) as c from items")["c"] == 5
            meta = s.query_meta(sql.format(count=count) + " ;")
            assert meta is not None and "k" in meta and "name" in meta
            assert counted(s) == 0

    @pytest.mark.parametrize("sql", [
        "select nope from items",
        "this is not sql",
        "delete from items",
        "select name from items; delete from items",
    ])
    def test_query_meta_failure_is_none_and_harmless(self, db, items, sql):
        with db.session() as s:
            s.add("items", {"name": "kept"})
            assert s.query_meta(sql) is None
        assert db.query_one("select count(*) as c from items")["c"] == 6

    @pytest.mark.mariadb_only
    @pytest.mark.parametrize("sql, columns", [
        # Sub-selects without a table of their own: MariaDB evaluates them
        # while planning any statement that runs them.
        ("select (select count(*) from items) as total", ["total"]),
        ("select sleep(3) as s", ["s"]),
        ("select * from (select sleep(3) as s, (select max(qty) from items) as m) z", ["s", "m"]),
        ("select sleep(3) as s union select qty from items", ["s"]),
        ("with x as (select * from items) select name, qty from x where qty > :q limit :n",
         ["name", "qty"]),
        ("select name, count(*) as c from items group by name order by c desc", ["name", "c"]),
        ("select i.name, '50%' as p, ':x' as q from items i ;", ["name", "p", "q"]),
    ])
    def test_query_meta_runs_no_part_of_the_statement(self, db, items, sql, columns):
        def handler_reads(s):
            return {r["Variable_name"]: r["Value"]
                    for r in s.query("show session status like 'Handler_read%'")}

        with db.session() as s:
            before = handler_reads(s)
            started = time.monotonic()
            meta = s.query_meta(sql)
            elapsed = time.monotonic() - started
            assert handler_reads(s) == before
        assert list(meta) == columns and elapsed < 1

    @pytest.mark.mariadb_only
    def test_query_meta_waits_a_bounded_time_for_table_locks(self, db, items):
        db.query_meta_lock_wait = 1
        setting = "select @@session.lock_wait_timeout as w"
        with db.session() as s:
            own = s.query_one(setting)["w"]
            with queued_behind_alter(db, "items"):
                started = time.monotonic()
                with pytest.raises(TimeoutError, match="waited more than 1 s for a lock"):
                    s.query_meta("select name from items")
                assert time.monotonic() - started < 5
            # The session goes on, with its own setting.
            assert s.query_one(setting)["w"] == own
            assert list(s.query_meta("select name from items")) == ["name"]

    @pytest.mark.sqlite_only
    def test_in_memory_session_opened_inside_another_joins_it(self):
        mem = Database()
        try:
            mem.execute("create table t (id integer primary key, v text)")
            mem.reflect()
            with pytest.raises(RuntimeError):
                with mem.session() as outer:
                    outer.add("t", {"v": "a"})
                    with mem.session() as inner:
                        inner.add("t", {"v": "b"})
                    assert mem.query("select v from t order by id") == [{"v": "a"}, {"v": "b"}]
                    with pytest.raises(KeyError):
                        with mem.session() as inner:
                            raise KeyError
                    raise RuntimeError
            assert mem.query("select v from t") == []
            with pytest.raises(ValueError, match="closed"):
                inner.query("select v from t")
        finally:
            mem.dispose()

    @pytest.mark.sqlite_only
    def test_in_memory_handle_calls_join_an_open_session(self):
        mem = Database()
        try:
            mem.execute("create table t (id integer primary key, v text)")
            mem.reflect()
            with pytest.raises(RuntimeError):
                with mem.session() as s:
                    s.add("t", {"v": "a"})
                    assert mem.query("select v from t") == [{"v": "a"}]
                    raise RuntimeError
            assert mem.query("select v from t") == []
        finally:
            mem.dispose()


# --------------------------------------------------------------------------
# reflection


class TestReflect:
    def test_dropped_column_and_table_disappear(self, db, items):
        builders.create_table(db, "gone", {"v": "int"})
        assert "note" in db.tables["items"].c and "gone" in db.tables
        db.execute("alter table items drop column note")
        db.execute("drop table gone")
        db.reflect()
        assert "note" not in db.tables["items"].c and "gone" not in db.tables
        # writes follow the new schema: the old key is now ignored
        assert db.add("items", {"name": "z", "note": "dropped"})["name"] == "z"

    def test_refills_a_replaced_mapping(self, db, items):
        fresh = {}
        db.tables = fresh
        result = db.reflect(extend_existing=True)
        assert result is fresh and db.tables is fresh
        assert {"items", "_model", "_prop", "_dict"} <= set(fresh)
        assert fresh["items"] is not None and fresh.get("nope") is None


# --------------------------------------------------------------------------
# dialect helpers


class TestEscape:
    @pytest.mark.parametrize("name, sqlite, mysql", [
        ("orders", '"orders"', "`orders`"),
        ("o.amount", '"o"."amount"', "`o`.`amount`"),
        ("order", '"order"', "`order`"),
        ('we"ird', '"we""ird"', '`we"ird`'),
        ("we`ird", '"we`ird"', "`we``ird`"),
        ("sp ace", '"sp ace"', "`sp ace`"),
        (None, "", ""),
        ("", "", ""),
    ])
    def test_quoting(self, db, name, sqlite, mysql):
        assert db.escape(name) == (mysql if db.dialect_name == "mysql" else sqlite)

    @pytest.mark.parametrize("bad, error", [("a..b", ValueError), (".a", ValueError),
                                            ("a.", ValueError), (5, TypeError)])
    def test_bad_names(self, db, bad, error):
        with pytest.raises(error):
            db.escape(bad)

    def test_repeated_and_many_names_quote_alike(self, db):
        q = "`" if db.dialect_name == "mysql" else '"'
        for rnd in range(2):
            for i in range(5000):  # more names than the handle keeps
                assert db.escape("t%d.c" % i) == "%st%d%s.%sc%s" % (q, i, q, q, q)

        class Name(str):
            pass

        assert db.escape(Name("a.b")) == db.escape("a.b") == "%sa%s.%sb%s" % (q, q, q, q)
        for _ in range(2):
            with pytest.raises(ValueError):
                db.escape("a..b")
            with pytest.raises(TypeError):
                db.escape(b"ab")

    @pytest.mark.parametrize("table, column", [
        ('q"t', "c`x"), ("it's", 'a"b'), ("order", "select"), ("x;drop", "y -- z")])
    def test_escaped_names_work_in_statements(self, db, table, column):
        t, c = db.escape(table), db.escape(column)
        db.execute("create table %s (%s varchar(20))" % (t, c))
        db.execute("insert into %s (%s) values (:v)" % (t, c), v="ok")
        assert db.query("select %s.%s as v from %s" % (t, c, t)) == [{"v": "ok"}]
        db.reflect()
        if not (db.dialect_name == "mysql" and "`" in column):
            # SQLAlchemy 1.4 reflects a MariaDB column named c`x as c``x.
            assert column in db.tables[table].c


class TestInClause:
    def test_placeholders_and_values(self, db):
        text, values = db.in_clause("ids", [3, "x", None])
        assert text == "(:ids_0, :ids_1, :ids_2)"
        assert values == {"ids_0": 3, "ids_1": "x", "ids_2": None}

    @pytest.mark.parametrize("values, op, expected", [
        ([2, 4], "in", ["n2", "n4"]),
        ((5,), "in", ["n5"]),
        ({1}, "in", ["n1"]),
        ([], "in", []),
        ([], "not in", ["n1", "n2", "n3", "n4", "n5"]),
        ([1, 2, 3], "not in", ["n4", "n5"]),
        (list(range(1000)), "in", ["n1", "n2", "n3", "n4", "n5"]),
    ])
    def test_matches(self, db, items, values, op, expected):
        text, params = db.in_clause("k", values)
        rows = db.query("select name from items where id %s %s order by id" % (op, text),
                        **params)
        assert names(rows) == expected

    def test_empty_list_in_update_and_delete(self, db, items):
        text, params = db.in_clause("k", [])
        assert params == {}
        assert db.execute("update items set qty = 0 where id in " + text) == 0
        assert db.execute("delete from items where id in " + text) == 0

    @pytest.mark.parametrize("key", ["1a", "a b", "订单_ids", "ÄÖ_ids", "a-b", "x:y) or (1"])
    def test_any_text_names_a_list(self, db, items, key):
        text, params = db.in_clause(key, [2, 4])
        assert all(re.fullmatch(r"[A-Za-z_]\w*", name, re.ASCII) for name in params)
        assert names(db.query("select name from items where id in " + text, **params)) == [
            "n2", "n4"]

    def test_texts_that_are_no_plain_names_name_lists_apart(self, db):
        lists = [set(db.in_clause(key, [1])[1]) for key in ("a b", "a-b", "a_b")]
        assert not lists[0] & lists[1] and not lists[0] & lists[2] and not lists[1] & lists[2]

    @pytest.mark.parametrize("key, values, error", [
        ("", [1], ValueError), (None, [1], ValueError), (7, [1], ValueError),
        ("k", "abc", TypeError), ("k", None, TypeError),
    ])
    def test_bad_input(self, db, key, values, error):
        with pytest.raises(error):
            db.in_clause(key, values)

    def test_escape_sql_is_identity(self, db):
        assert db.escape_sql("select a.order from t a") == "select a.order from t a"


class TestRewrite:
    @pytest.mark.parametrize("sql, expected", [
        ("select mt.table, mt.order from t mt", 'select mt."table", mt."order" from t mt'),
        ("a.join = b.where", 'a."join" = b."where"'),
        ('"x".group', '"x"."group"'),
        ("mt . order", 'mt . "order"'),
        ("mt.name, mt.Order", 'mt.name, mt."Order"'),
        ("select order_no from t", "select order_no from t"),
        ("select 'a.order' from t", "select 'a.order' from t"),
        ('select "a.order" from t', 'select "a.order" from t'),
        ("select x -- a.order\n, y.from", 'select x -- a.order\n, y."from"'),
        ("/* a.order */ b.order", '/* a.order */ b."order"'),
        ("select 1.5, t.1x", "select 1.5, t.1x"),
        ("where a = :order", "where a = :order"),
    ])
    def test_sqlite_keywords_after_dot(self, sql, expected):
        assert rewrite_sql(sql, "sqlite", protect_colons=False) == expected

    def test_mysql_text_unchanged(self):
        sql = "select mt.table, mt.order from t mt where a = 'x\\'.order'"
        assert rewrite_sql(sql, "mysql", protect_colons=False) == sql

    @pytest.mark.parametrize("dialect, sql, expected", [
        ("sqlite", "select ':a' as x", "select '\\:a' as x"),
        ("sqlite", 'select 1 as "a:b"', 'select 1 as "a\\:b"'),
        ("mysql", "select 'it\\'s :a' as x, :b", "select 'it\\'s \\:a' as x, :b"),
        ("mysql", "select 1 # :c\n", "select 1 # \\:c\n"),
    ])
    def test_colons_protected(self, dialect, sql, expected):
        assert rewrite_sql(sql, dialect) == expected

    def test_unterminated_literal_is_copied(self):
        assert rewrite_sql("select 'abc.order", "sqlite") == "select 'abc.order"


# --------------------------------------------------------------------------
# statements that differ only in placeholder names


class TestStatementShapes:
    SQL = "select name from items where qty >= :{0} and name <> :{1} order by id"

    def test_texts_differing_in_names_share_one_clause(self, db, items):
        first = self.SQL.format("qf_1", "qf_2")
        second = self.SQL.format("qf_7", "qf_8")
        assert names(db.query(first, qf_1=4, qf_2="n5")) == ["n4"]
        assert names(db.query(second, qf_7=2, qf_8="n3", qf_1=99)) == ["n2", "n4", "n5"]
        assert db._prepare(first)[0] is db._prepare(second)[0]
        assert db._prepare(first)[1] != db._prepare(second)[1]

    def test_repeated_and_swapped_names_bind_their_own_values(self, db, items):
        sql = "select name from items where qty = :b or qty = :a or qty = :b order by id"
        assert names(db.query(sql, a=1, b=3)) == ["n1", "n3"]
        swapped = "select name from items where qty = :a or qty = :b or qty = :a order by id"
        assert names(db.query(swapped, a=2, b=5)) == ["n2", "n5"]
        assert db._prepare(sql)[0] is db._prepare(swapped)[0]

    def test_page_and_count_of_renamed_statements(self, db, items):
        for n in range(1, 4):
            page = db.query_page("select name from items where qty > :qf_%d order by id" % n,
                                 page=1, limit=2, **{"qf_%d" % n: n})
            assert page.total == 5 - n and len(page.data) == 2

    @pytest.mark.parametrize("literal", [":qf_1", "x :qf_1 y"])
    def test_colon_names_in_literals_stay(self, db, literal):
        quoted = "'" + literal + "'"
        row = db.query_one("select %s as v, :qf_1 as w, 1 as \":qf_1\"" % quoted, qf_1=5)
        assert row == {"v": literal, "w": 5, ":qf_1": 1}

    def test_missing_value_is_reported_under_the_statements_own_name(self, db, items):
        db.query(self.SQL.format("qf_1", "qf_2"), qf_1=1, qf_2="x")
        with pytest.raises(sa.exc.StatementError, match="qf_4") as caught:
            db.query(self.SQL.format("qf_3", "qf_4"), qf_3=1)
        assert "tessaly_b" not in str(caught.value)

    def test_database_error_shows_the_statement_as_written(self, db, items):
        db.query("select name from items where qty = :qf_1", qf_1=1)
        with pytest.raises(sa.exc.DBAPIError) as caught:
            db.query("select no_such_column from items where qty = :qf_2", qf_2=1)
        assert "tessaly_b" not in str(caught.value)
        if db.dialect_name == "mysql":
            assert "qf_2" in str(caught.value)

    def test_text_holding_the_shape_prefix_is_left_alone(self, db):
        sql = "select :tessaly_b0 as a, :x as b"
        assert statement_shape(sql, db.dialect_name) == (sql, ())
        assert db.query_one(sql, tessaly_b0=1, x=2) == {"a": 1, "b": 2}


# Pieces of statement text, chosen to meet every rule of the scanners:
# quotes of each kind (doubled, backslashed, unterminated), brackets,
# comments, colons in every neighbourhood, keywords after dots, numbers.
_PIECES = ["'", '"', "`", "[", "]", "''", '""', "\\", "\\'", "--", "/*", "*/", "#", "\n", " ",
           ":", "::", ":a", ":b1", ":order", ":é", ":a$", "a:", "x.order", ".", "t.", "1e-5", "-",
           "/", "$", "é", "qf_1", ":qf_1", ":qf_22", "select", "(", ")", ",", "=", "1", "x"]


def _random_statement(rnd):
    return "".join(rnd.choice(_PIECES) for _ in range(rnd.randint(0, 24)))


def _binds(sql, dialect):
    """The bind name of every placeholder occurrence, as text() reads them."""
    return sa.sql.elements.TextClause._bind_params_regex.findall(rewrite_sql(sql, dialect))


@pytest.mark.parametrize("dialect", ["sqlite", "mysql"])
def test_shape_renames_exactly_some_placeholders_of_the_statement(dialect):
    """For random texts: the shape, rewritten, is the rewritten text with some
    of its bind names replaced one to one, and nothing else changed; every
    placeholder occurrence still stands for the same keyword argument."""
    rnd = random.Random(1234)
    for _ in range(4000):
        sql = _random_statement(rnd)
        shape, renamed = statement_shape(sql, dialect)
        rewritten = rewrite_sql(shape, dialect)
        back = rewritten
        for i in reversed(range(len(renamed))):
            back = back.replace("tessaly_b%d" % i, renamed[i])
        assert back == rewrite_sql(sql, dialect), sql
        original = {"tessaly_b%d" % i: n for i, n in enumerate(renamed)}
        assert [original.get(n, n) for n in _binds(shape, dialect)] == _binds(sql, dialect), sql
