"""Schema sync: the schema re-read, the model's rows regenerated, the session
used, and a failed re-read."""

import contextlib
import gc
import logging
import threading
import weakref

import pytest
import sqlalchemy as sa

import builders
from item_tables import ITEM_COLUMNS, prop_rows
from reflection_trap import ReflectionTrap
from velmora.db._tessaly import ModelInfo, Tessaly
from velmora.db.db import Dict


class Handle:
    """The real handle, counting `session()` calls and keeping the session of
    each query."""

    def __init__(self, db):
        self._db = db
        self.sessions_opened = 0
        self.query_sessions = []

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


@pytest.fixture
def trap(tables):
    trap = ReflectionTrap(tables.engine)
    yield trap
    trap.remove()


def test_failed_reread_keeps_the_tables_and_goes_on(recording, handle, model, trap, caplog):
    db = handle._db
    before = dict(db.tables)
    db.execute("alter table items add column priority integer")
    trap.fail(threading.current_thread().name, RuntimeError("schema unreadable"))
    with caplog.at_level(logging.WARNING, logger="velmora.db._tessaly"):
        assert recording.sync_model(model) == ({"message": "success"}, 200)
    assert db.tables == before
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("velmora.db._tessaly", "WARNING", "schema unreadable")]
    # Generated from the tables read before, which lack the new column.
    assert set(prop_rows(db, model)) == set(ITEM_COLUMNS)


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupted_reread_passes_on_with_the_tables_kept(recording, handle, model, trap,
                                                          caplog, failure):
    before = dict(handle.tables)
    trap.fail(threading.current_thread().name, failure)
    with pytest.raises(type(failure)):
        recording.sync_model(model)
    assert handle.tables == before
    assert caplog.records == [] and recording.generated == []


@contextlib.contextmanager
def sync_held_in_its_reread(trap, tessaly, model):
    """Runs sync_model(model) in a thread whose schema re-read is held
    part-way while the block runs; gives the list that receives its reply."""
    hold = trap.hold("held")
    synced = []
    thread = threading.Thread(target=lambda: synced.append(tessaly.sync_model(model)),
                              name="held")
    thread.start()
    try:
        assert hold.reached.wait(30)
        yield synced
    finally:
        hold.release()
        thread.join(60)


def test_requests_during_a_reread_see_the_tables_before_it(tessaly, tables, model, trap):
    db = tables
    before = db.tables
    db.execute("alter table items add column priority integer")
    with sync_held_in_its_reread(trap, tessaly, model) as synced:
        assert db.tables is before and "_prop" in before and "items" in before
        # A request served now describes the model from the whole old tables,
        # and the description it keeps is a sound one.
        reader = Tessaly(db)
        info = reader.model_info(model)
        assert info.main_table is before["items"] and reader.cache["/model/item/"] is info
    assert synced == [({"message": "success"}, 200)]
    assert db.tables is not before and "priority" in db.tables["items"].c
    assert set(prop_rows(db, model)) == set(ITEM_COLUMNS) | {"priority"}


def test_a_failed_reread_beside_another_keeps_the_tables(tessaly, tables, model, trap, caplog):
    """One sync's re-read fails while another's is under way: the handle
    keeps whole tables throughout, and the other's new tables follow."""
    db = tables
    before = db.tables
    db.execute("alter table items add column priority integer")
    with sync_held_in_its_reread(trap, tessaly, model) as synced:
        trap.fail(threading.current_thread().name, RuntimeError("schema unreadable"))
        with caplog.at_level(logging.WARNING, logger="velmora.db._tessaly"):
            assert tessaly.sync_model(model) == ({"message": "success"}, 200)
        assert [r.getMessage() for r in caplog.records] == ["schema unreadable"]
        assert db.tables is before
        assert Tessaly(db).model_info(model).main_table is before["items"]
    assert synced == [({"message": "success"}, 200)]
    assert set(db.tables) == set(before) and "priority" in db.tables["items"].c
    assert "priority" in prop_rows(db, model)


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


def test_a_description_made_by_the_caller_is_generated_too(tessaly, tables, model):
    """Without the `_model` row's id, the generation locks the model's rows by name."""
    info = ModelInfo()
    info.model = {"table": "items", "alias": None, "sql": None, "columns": None}
    info.main_table = tables.tables["items"]
    with tables.session() as s:
        tessaly._generate_columns(model, info, s)
    assert set(prop_rows(tables, model)) == set(ITEM_COLUMNS)


def test_writes_after_a_sync_keep_no_replaced_schema_alive(tessaly, tables, model):
    """Every sync re-reads the whole schema; the statements that creates,
    updates and deletes compile afterwards keep none of the schemas it
    replaced (each holds every table of the database)."""
    db = tables
    role = builders.add_role(db, "writer")
    builders.add_user_role(db, 7, role)
    builders.grant_funcs(db, role, model, "model", builders.ALL_OPS)
    user = Dict(id=7, orgId="org1")
    replaced = []
    for qty in range(3):
        replaced.append(weakref.ref(db.metadata))
        assert tessaly.sync_model(model)[1] == 200
        tessaly.clear_cache()
        row, status = tessaly.create(user, model, {"qty": qty})
        assert status == 200
        assert tessaly.update(user, model, {"id": row["id"], "qty": qty + 10})[1] == 200
        assert tessaly.update_many(user, model, [{"id": row["id"], "qty": qty}])[1] == 200
        assert tessaly.delete(user, model, row["id"])[1] == 200
    gc.collect()
    assert [schema() for schema in replaced] == [None] * 3
