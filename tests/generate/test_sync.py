"""Schema sync: the schema re-read, the model's rows regenerated, the session
used, and a failed re-read."""

import logging

import pytest
import sqlalchemy as sa

import builders
from item_tables import ITEM_COLUMNS, prop_rows
from velmora.db._tessaly import Tessaly


class Handle:
    """The real handle, counting `session()` calls, keeping the session of each
    query, raising `failure` from `reflect` (after filling part of the new
    mapping) when one is set, and refusing a new `tables` when `frozen`."""

    def __init__(self, db):
        self._db = db
        self.sessions_opened = 0
        self.query_sessions = []
        self.failure = None
        self.frozen = False

    @property
    def tables(self):
        return self._db.tables

    @tables.setter
    def tables(self, value):
        if self.frozen:
            raise AttributeError("tables cannot be replaced")
        self._db.tables = value

    def reflect(self, **kwargs):
        if self.failure is not None:
            self._db.tables["half_read"] = object()
            raise self.failure
        return self._db.reflect(**kwargs)

    def session(self):
        self.sessions_opened += 1
        return self._db.session()

    def query(self, sql, /, session=None, **params):
        self.query_sessions.append(session)
        return self._db.query(sql, session=session, **params)

    def __getattr__(self, name):
        return getattr(self._db, name)


class RecordingTessaly(Tessaly):
    """Keeps (session, table name, alias, is_main) of each table generated."""

    def generate_table_columns(self, s, model, t, columns=None, alias=None, is_main=True,
                               info=None):
        self.generated.append((s, t.name if t is not None else None, alias, is_main))
        return super().generate_table_columns(s, model, t, columns, alias, is_main, info)


@pytest.fixture
def handle(tables):
    return Handle(tables)


@pytest.fixture
def recording(handle):
    tessaly = RecordingTessaly(handle)
    tessaly.generated = []
    return tessaly


def test_regeneration_keeps_rows_and_ids(tessaly, tables, model):
    db = tables
    builders.add_model_table(db, model, "owners", alias="o", order=1, columns="city")
    tessaly.sync_model(model)
    first = prop_rows(db, model)
    db.execute("update _prop set " + db.escape("displayName") + " = 'Amount' where name = 'qty'")
    first["qty"]["displayName"] = "Amount"
    assert tessaly.sync_model(model) == ({"message": "success"}, 200)
    assert prop_rows(db, model) == first


def test_columns_added_and_dropped_reach_the_rows_after_sync(tessaly, tables, model):
    db = tables
    tessaly.sync_model(model)
    ids = {name: row.id for name, row in prop_rows(db, model).items()}
    cached = tessaly.model_info(model)
    db.execute("alter table items drop column qty")
    db.execute("alter table items add column priority integer")

    assert tessaly.sync_model(model) == ({"message": "success"}, 200)
    rows = prop_rows(db, model)
    assert set(rows) == set(ITEM_COLUMNS) - {"qty"} | {"priority"}
    assert all(rows[name].id == ids[name] for name in ids if name != "qty")
    assert (rows["priority"].dataType, rows["priority"].displayName) == ("integer", "Priority")
    # The cache is left alone: the host empties it after a sync.
    assert tessaly.cache_enabled is True
    assert tessaly.model_info(model) is cached
    assert "priority" in db.tables["items"].c


def test_unknown_model_is_404_after_the_reread(tessaly, tables):
    db = tables
    before = db.tables
    assert tessaly.sync_model("nope") == ({"message": "Model(nope) Not Found"}, 404)
    assert db.tables is not before and set(db.tables) == set(before)
    assert tessaly.sync_model(7) == ({"message": "Model(7) Not Found"}, 404)


@pytest.mark.parametrize("step,message", [
    ("reflect", "schema unreadable"),
    ("replace", "tables cannot be replaced"),
])
def test_failed_reread_puts_the_tables_back_and_goes_on(recording, handle, model, caplog, step,
                                                       message):
    before = handle.tables
    handle._db.execute("alter table items add column priority integer")
    handle.failure = RuntimeError("schema unreadable")
    handle.frozen = step == "replace"
    with caplog.at_level(logging.WARNING, logger="velmora.db._tessaly"):
        assert recording.sync_model(model) == ({"message": "success"}, 200)
    assert handle.tables is before and "half_read" not in before
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("velmora.db._tessaly", "WARNING", message)]
    # Generated from the tables read before, which lack the new column.
    assert set(prop_rows(handle._db, model)) == set(ITEM_COLUMNS)


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupted_reread_passes_on_with_the_tables_back(recording, handle, model, caplog,
                                                          failure):
    before = handle.tables
    handle.failure = failure
    with pytest.raises(type(failure)):
        recording.sync_model(model)
    assert handle.tables is before and "half_read" not in before
    assert caplog.records == [] and recording.generated == []


def test_failed_description_leaves_the_cache_switched_on(tessaly, tables, model):
    tables.execute("drop table _model_table")
    with pytest.raises(sa.exc.DatabaseError):
        tessaly.sync_model(model)
    assert tessaly.cache_enabled is True


def test_cache_switched_off_stays_off(tessaly, tables, model):
    tessaly.cache_enabled = 0
    assert tessaly.sync_model(model) == ({"message": "success"}, 200)
    assert tessaly.cache_enabled == 0 and tessaly.cache == {}


def add_joins(db, model):
    builders.add_model_table(db, model, "owners", alias="o", order=2, columns="city")
    builders.add_model_table(db, model, "missing", alias="m", order=1)
    builders.add_model_table(db, model, "items", order=0, columns="qty")


def test_given_session_serves_every_step(recording, handle, model):
    add_joins(handle._db, model)
    with handle._db.session() as s:
        assert recording.sync_model(model, session=s) == ({"message": "success"}, 200)
        assert recording.generated == [
            (s, "items", None, True), (s, "items", "items", False), (s, "owners", "o", False)]
        assert handle.query_sessions and set(handle.query_sessions) == {s}
    assert handle.sessions_opened == 0
    assert "o.city" in prop_rows(handle._db, model)


def test_without_session_one_new_session_serves_all_tables(recording, handle, model):
    add_joins(handle._db, model)
    assert recording.sync_model(model) == ({"message": "success"}, 200)
    assert handle.sessions_opened == 1
    sessions = {s for s, *_rest in recording.generated}
    assert len(recording.generated) == 3 and len(sessions) == 1
    assert set(handle.query_sessions) == {None}
    assert {"o.city", "items.qty"} <= set(prop_rows(handle._db, model))


def test_generation_error_rolls_the_new_session_back(recording, handle, model):
    add_joins(handle._db, model)
    builders.add_prop(handle._db, model, "gone", "items", "gone")

    def failing(*args, **kwargs):
        if args[2] is not None and args[2].name == "owners":
            raise LookupError("owners")
        return Tessaly.generate_table_columns(recording, *args, **kwargs)

    recording.generate_table_columns = failing
    with pytest.raises(LookupError):
        recording.sync_model(model)
    assert set(prop_rows(handle._db, model)) == {"gone"}


def test_sync_never_switches_the_shared_cache(handle, model):
    """Requests served by the same object while a sync runs keep the cache:
    the fresh description is built without touching `cache_enabled`."""
    tessaly = Tessaly(handle)
    seen = []
    query = handle.query

    def watching(sql, /, session=None, **params):
        seen.append(tessaly.cache_enabled)
        return query(sql, session=session, **params)

    handle.query = watching
    assert tessaly.sync_model(model) == ({"message": "success"}, 200)
    assert seen and all(flag is True for flag in seen)
