"""The Tessaly object: construction, pass-throughs to the handle, the metadata cache."""
import pytest

import builders
from velmora.db._tessaly import Tessaly


class Unusable:
    """A handle whose every attribute access fails."""

    def __getattr__(self, name):
        raise RuntimeError(f"handle touched: {name}")


class Recording:
    """A handle that records each call and answers with a fixed object."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __getattr__(self, name):
        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer

        return operation


def test_construction_touches_nothing_on_the_handle():
    handle = Unusable()
    obj = Tessaly(handle)
    assert list(vars(obj).items()) == [("db", handle), ("cache", {}), ("cache_enabled", True)]


@pytest.mark.parametrize("operation,args", [
    ("escape", ("orders",)),
    ("sql_page", ("select 1", 3, 20)),
    ("sql_count", ("select 1",)),
    ("is_mssql", ()),
    ("in_clause", ("ids", [1, 2])),
    ("session", ()),
])
@pytest.mark.parametrize("answer", [object(), None])
def test_pass_throughs_hand_over_arguments_and_answer_unchanged(operation, args, answer):
    handle = Recording(answer)
    assert getattr(Tessaly(handle), operation)(*args) is answer
    assert handle.calls == [(operation, args, {})]


def test_pass_throughs_read_the_handle_afresh_and_let_its_errors_through():
    obj = Tessaly(Recording("first"))
    obj.db = Recording("second")
    assert obj.escape("x") == "second"
    error = ValueError("bad name")

    class Failing:
        def escape(self, key):
            raise error

    obj.db = Failing()
    with pytest.raises(ValueError) as caught:
        obj.escape("x")
    assert caught.value is error


def test_read_and_write():
    obj = Tessaly(None)
    assert obj._read_cache("/model/a/") is None
    value = {"x"}
    obj._write_cache("/k", value)
    obj._read_cache("/k").add("y")
    assert obj._read_cache("/k") is value and value == {"x", "y"}
    obj._write_cache("/k", "second")
    assert obj._read_cache("/k") == "second"
    obj._write_cache("/none", None)
    assert "/none" in obj.cache and obj._read_cache("/none") is None


@pytest.mark.parametrize("off", [False, 0, "", None])
def test_switching_off_hides_entries_and_drops_writes(off):
    obj = Tessaly(None)
    obj._write_cache("/k", 1)
    obj.cache_enabled = off
    assert obj._read_cache("/k") is None
    obj._write_cache("/other", 2)
    assert obj.cache == {"/k": 1}
    obj.cache_enabled = "yes"
    assert obj._read_cache("/k") == 1


def filled():
    obj = Tessaly(None)
    for key in ["/model/order/1", "/acl_func/1/model/order", "/acl_prop/2/customer", "/acl_data/1/orders"]:
        obj._write_cache(key, key)
    return obj


@pytest.mark.parametrize("table", sorted(
    ["_role", "_user_role", "_acl_func", "_acl_data", "_prop", "_model", "_role_acl_func",
     "_resource", "_role_acl_data", "_model_table", "_role_prop"]))
def test_evicting_a_system_table_empties_the_whole_cache(table):
    obj = filled()
    old = obj.cache
    obj.evict_cache(table)
    assert obj.cache == {} and obj.cache is not old


@pytest.mark.parametrize("name", ["order", "_dict", "_seq", "_seq_value", "_PROP", "_prop "])
def test_evicting_anything_else_keeps_every_entry(name):
    obj = filled()
    obj.evict_cache(name)
    assert len(obj.cache) == 4


def test_eviction_while_the_cache_is_off_still_empties_it():
    # A right revoked while the cache is off must not come back when it is switched on.
    obj = filled()
    obj.cache_enabled = False
    obj.evict_cache("_model")
    obj.cache_enabled = True
    assert obj.cache == {} and obj._read_cache("/model/order/1") is None


def test_clear_works_in_both_states():
    for enabled in (True, False):
        obj = filled()
        obj.cache_enabled = enabled
        obj.clear_cache()
        assert obj.cache == {}


def test_a_holder_of_the_old_mapping_keeps_its_values():
    obj = filled()
    old = obj.cache
    obj.clear_cache()
    assert len(old) == 4


class ChangeBetweenReads:
    """The real handle; right after the first statement that reads `table`,
    before its rows are handed back, runs `change`: an administrator's change
    and the eviction that follows it, landing amid one operation's reads."""

    def __init__(self, db, table, change):
        self._db, self._table, self._change = db, table + " ", change

    def query(self, sql, /, **params):
        rows = self._db.query(sql, **params)
        if self._change and self._table in sql:
            change, self._change = self._change, None
            change()
        return rows

    def __getattr__(self, name):
        return getattr(self._db, name)


def hide_order_no(sample):
    builders.hide_prop(sample.db, sample.roles["clerk"], "order", "orderNo")


def revoke_clerk(sample):
    sample.db.execute("delete from _role_acl_func where roleId = :role",
                      role=sample.roles["clerk"])


def restrict_clerk(sample):
    builders.grant_data(sample.db, sample.roles["clerk"], "order", cond="1 = 0")


# (table read, change, changed table, operation, what the operation gives once the change is seen)
CHANGES = [
    ("_role_prop", hide_order_no, "_role_prop",
     lambda t, s: "orderNo" in t.model_info("order", s.bob).props, False),
    ("_acl_func", revoke_clerk, "_role_acl_func",
     lambda t, s: t.check_perm(s.bob, "order", "queryEnabled", "查询").status, 403),
    ("_acl_data", restrict_clerk, "_acl_data",
     lambda t, s: "1 = 0" in t.build_acl_cond_sql({"user": s.bob}, "order")[0], True),
]


@pytest.mark.parametrize("empty", ["evict", "clear"])
@pytest.mark.parametrize("table, change, changed, operation, after", CHANGES,
                         ids=["hidden property", "operation", "row-level condition"])
def test_an_answer_read_before_an_eviction_is_not_kept(sample, empty, table, change, changed,
                                                        operation, after):
    def administrator():
        change(sample)
        if empty == "evict":
            t.evict_cache(changed)
        else:
            t.clear_cache()

    t = Tessaly(ChangeBetweenReads(sample.db, table, administrator))
    operation(t, sample)
    assert operation(t, sample) == after
