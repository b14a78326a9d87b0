"""Calls every operation of the module with hostile arguments and over
hostile handles, in a process of its own (see test_crash.py).

    python hostile_calls.py GROUP DATABASE_URL
    python hostile_calls.py --groups DATABASE_URL

GROUP is "arguments:<operation>" (each argument of one operation replaced in
turn by every hostile value) or "handle:<method>" (every operation over a
handle whose <method> misbehaves). Before each call the script writes the
call's name to stdout, so a crash names its call; a SystemError (the mark of
an error set and not reported, or a result returned with an error set) and
pybind11's internal error (an error reported that was never set) are
written as "SYSTEMERROR <call>: <message>", a call that does not end as
"HANG <call>". The script ends with "DONE <n> calls ...". With --groups it
lists the groups, one a line.
"""

import collections.abc
import contextlib
import gc
import os
import signal
import sys
import time

ROOT = os.environ.get("TESSALY_PACKAGE_ROOT") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, TESTS]

import builders  # noqa: E402
import velmora.db._tessaly as tessaly  # noqa: E402
from velmora.db.db import Database, Dict  # noqa: E402
from velmora.db.schema import create_system_tables, drop_all_tables  # noqa: E402

SECONDS_PER_CALL = 60


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("hostile")


class RaisingMapping(collections.abc.Mapping):
    __getitem__ = __iter__ = __len__ = get = keys = items = values = __contains__ = boom


class RaisingDict(dict):
    __getitem__ = get = __contains__ = __iter__ = keys = items = values = boom


class LyingDict(dict):
    """Claims entries it does not have."""

    def __len__(self):
        return 5

    def __iter__(self):
        return iter(["ghost", "user", "where"])

    def __bool__(self):
        return True


class EvilStr(str):
    __eq__ = __ne__ = __hash__ = __str__ = __lt__ = boom


class Inconsistent:
    """Answers every comparison at random and hashes by identity."""
    calls = 0

    def _answer(self, other):
        Inconsistent.calls += 1
        return Inconsistent.calls % 3 == 0

    __eq__ = __lt__ = __gt__ = __le__ = __ge__ = _answer
    __hash__ = object.__hash__


class RaisingList(list):
    __iter__ = __len__ = __getitem__ = __contains__ = boom


class Everything:
    """Every attribute is this object again; calling it gives it again."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __iter__(self):
        return iter([self, self])


class Nothing:
    __getattr__ = __bool__ = __iter__ = __len__ = __str__ = __repr__ = boom


def self_holding_list():
    items = []
    items.append(items)
    return items


def self_holding_dict():
    d = {}
    d["and"] = [d]
    d["where"] = d
    return d


HOSTILE = [
    ("None", lambda: None), ("zero", lambda: 0), ("big", lambda: 2 ** 100),
    ("nan", lambda: float("nan")), ("true", lambda: True), ("empty", lambda: ""),
    ("10MB", lambda: "x" * 10_000_000), ("nul", lambda: "a\x00b"), ("surrogate", lambda: "\ud800"),
    ("bytes", lambda: b"bytes"), ("list", lambda: []), ("dict", lambda: {}),
    ("tuple", lambda: ()), ("object", object), ("raising mapping", RaisingMapping),
    ("raising dict", RaisingDict), ("lying dict", LyingDict), ("evil str", lambda: EvilStr("id")),
    ("inconsistent", Inconsistent), ("raising list", RaisingList), ("everything", Everything),
    ("nothing", Nothing), ("self-holding list", self_holding_list),
    ("self-holding dict", self_holding_dict), ("Dict", lambda: Dict(id=Nothing())),
]


def timeout(signum, frame):
    raise TimeoutError("call did not end within %d s" % SECONDS_PER_CALL)


def internal_error(error):
    """pybind11's report of an error that no call set, read from the
    message's own text only (a hostile argument may not convert)."""
    return isinstance(error, RuntimeError) and any(
        type(arg) is str and "error_already_set" in arg for arg in error.args)


class Runner:
    def __init__(self):
        self.count = 0
        self.slowest = (0.0, "")

    def call(self, name, function):
        self.count += 1
        print("CALL", name, flush=True)
        started = time.perf_counter()
        signal.alarm(SECONDS_PER_CALL)
        try:
            function()
        except SystemError as error:
            print("SYSTEMERROR %s: %s" % (name, error), flush=True)
        except TimeoutError as error:
            print("HANG %s: %s" % (name, error), flush=True)
        except BaseException as error:  # a clean exception of any kind is an answer
            if isinstance(error, KeyboardInterrupt):
                raise
            if internal_error(error):
                print("SYSTEMERROR %s: %s" % (name, error), flush=True)
        finally:
            signal.alarm(0)
        self.slowest = max(self.slowest, (time.perf_counter() - started, name))
        # Objects freed early show a reference fault near the call that made it.
        if self.count % 10 == 0:
            gc.collect()


def database(url):
    db = Database(url, reflect=False)
    if db.dialect_name != "sqlite":
        drop_all_tables(db)
    create_system_tables(db)
    sample = builders.build_sample(db)
    builders.add_model(db, "order_item", "order_items", displayName="Order items")
    return db, sample


def prepare(db, sample):
    """The records that the operations take, made with the real handle."""
    t = tessaly.Tessaly(db)
    block = tessaly.SqlBlock()
    block.join_tables = [("a", 1), ("b", 0)]
    return {
        "db": db, "alice": sample.alice, "bob": sample.bob, "block": block,
        "info": t.model_info("order", sample.alice), "orders": db.tables["orders"],
        "result": t.build_sql(sample.alice, "order", {"key": "A"})[0],
        "acl": t.acl_func(1, "model", "order"),
    }


def baseline_calls(t, f):
    """operation -> (function, arguments that work) for the object `t`."""
    alice, bob, info, orders, db = f["alice"], f["bob"], f["info"], f["orders"], f["db"]
    block, result = f["block"], f["result"]

    def in_session(call):
        def run(*args):
            with db.session() as s:
                return call(s, *args)
        return run

    calls = {
        "SqlBlock.sorted_join_tables": (lambda b: tessaly.SqlBlock.sorted_join_tables(b), [block]),
        "SqlResult.to_sql": (lambda r, e: r.to_sql(e), [result, True]),
        "ModelInfo.table_name": (lambda i, x: i.table_name(x), [info, "orders"]),
        "ModelInfo.db_table": (lambda i, x: i.db_table(x), [info, "o"]),
        "ModelInfo.main_table_name": (lambda i: i.main_table_name(), [info]),
        "trim_get": (tessaly.trim_get, [{"a": " b "}, "a"]),
        "escape": (None, ["orders"]),
        "sql_page": (None, ["select 1", 1, 10]),
        "sql_count": (None, ["select 1"]),
        "in_clause": (None, ["k", [1, 2]]),
        "session": (None, []),
        "is_mssql": (None, []),
        "clear_cache": (None, []),
        "evict_cache": (None, ["_prop"]),
        "_read_cache": (None, ["/model/order/1"]),
        "_write_cache": (None, ["/x", 1]),
        "model_info": (None, ["order", alice, None]),
        "table_column": (None, ["departments.id"]),
        "guess_column_type": (tessaly.Tessaly.guess_column_type, [orders.c.amount]),
        "acl_data": (None, [2, "order", None]),
        "acl_model": (None, [1, "order", None]),
        "_acl_func_cond": (tessaly.Tessaly._acl_func_cond, ["model", "order"]),
        "_acl_func_result": (tessaly.Tessaly._acl_func_result, [f["acl"]]),
        "acl_func": (None, [1, "model", "order", None]),
        "acl_prop": (None, [2, "order", None]),
        "normalize_sql": (None, ["o.orgId = $user.orgId", {"user": bob}]),
        "build_acl_cond_sql": (None, [{"user": bob}, "order"]),
        "add_cond": (None, [[], ["a", "b"], "or"]),
        "parse_where_cond": (None,
                             [{"where": {"field": "amount", "op": "ge", "value": 1}}, info]),
        "parse_join_cond": (None, [{"joinCond": {}}, info]),
        "parse_orderby": (None, [{"order": ["amount"]}, info]),
        "build_sql_blocks": (None, [info, None, {}, {"user": bob}]),
        "build_sql": (None, [bob, "order", {"key": "A", "order": ["amount"]}, ["1=1"], {}]),
        "search_one": (None, [bob, "order", {}, [], {}, None]),
        "search_all": (None, [bob, "order", {}, [], {}, None]),
        "_limit": (None, [{"limit": "5"}]),
        "search": (None, [bob, "order", {"page": 1, "limit": 5}, [], {}, None]),
        "export": (None, [alice, "order", {}, [], {}, None]),
        "query_one": (None, [bob, "order", 2, None]),
        "check_perm": (None, [alice, "order", "queryEnabled", "查询", None]),
        "check_perm_ext": (None, [alice, "report", "报表", None]),
        "beautify_display_name": (tessaly.Tessaly.beautify_display_name, ["user_name"]),
        "generate_table_columns": (in_session(t.generate_table_columns),
                                   ["order", orders, ["id", "amount"], None, True, info]),
        "generate_columns": (None, ["order", info, None]),
        "_generate_columns": (in_session(lambda s, m, i: t._generate_columns(m, i, s)),
                              ["order", info]),
        "sync_model": (None, ["order", None]),
        "find_dict_domains": (None, [["order_status"]]),
        "find_link_domains": (None, [alice, info]),
        "primary_key_cond": (None, [{"id": 1}, orders]),
        "primary_key_cond_list": (None, [[{"id": 1}], orders]),
        "normalize_create_entity": (None, [alice, {"note": "n"}, info]),
        "generate_seq": (None, ["order_no", alice]),
        "normalize_create_entity_list": (None,
                                         [alice, [{"note": "n"}], info]),
        "normalize_update_entity": (None, [alice, {"id": 1}, info]),
        "normalize_update_entity_list": (None,
                                         [alice, [{"id": 1}], info]),
        "create": (None, [alice, "order", {"note": "created"}, None]),
        "create_many": (None, [alice, "order", [{"note": "created"}], None]),
        "update": (None, [alice, "order", {"id": 1, "note": "changed"}, None]),
        "_update": (in_session(lambda s, u, m, d: t._update(u, m, d, s)),
                    [alice, "order", {"id": 1, "note": "changed"}]),
        "update_many": (None, [alice, "order", [{"id": 1, "note": "x"}], None, None]),
        "delete": (None, [alice, "order", 4, None]),
        "_delete": (in_session(lambda s, u, m, i: t._delete(u, m, i, s)), [alice, "order", 3]),
        "relation": (None, [alice, "order", "id", [1, 2], "orgId", ["org1"], None]),
        "relation_update": (None,
                            [alice, "order", [{"orgId": "org1", "note": "n"}], [{"id": 999}], None]),
        "_update_rel": (in_session(lambda s, u, a, tb, i: t._update_rel(s, u, a, tb, i)),
                        [alice, [{"orgId": "org1"}], orders, info]),
        "_del_rel": (in_session(lambda s, d, tb: t._del_rel(s, d, tb)), [[{"id": 999}], orders]),
    }
    built = {}
    for name, (function, args) in calls.items():
        if function is None:  # the object's own operation, when it is built
            function = getattr(t, name, None)
            if function is None:
                continue
        built[name] = (function, args)
    return built


def hostile_arguments(runner, db, fixtures, operation):
    function, args = baseline_calls(tessaly.Tessaly(db), fixtures)[operation]
    runner.call(operation + "(baseline)", lambda: function(*args))
    for position in range(len(args)):
        for kind, make in HOSTILE:
            def call():
                hostile = list(args)
                hostile[position] = make()
                function(*hostile)
            runner.call("%s(arg %d = %s)" % (operation, position, kind), call)


WRONG_ANSWERS = [
    ("None", None), ("int", 5), ("text", "text"), ("list", [1, 2, 3]), ("dict", {"a": 1}),
    ("object", object()), ("nothing", Nothing()), ("everything", Everything()),
]


class Handle:
    """The real handle with one method (or attribute) replaced."""

    def __init__(self, db, name, answer):
        self._db = db
        self._name = name
        self._answer = answer

    def __getattr__(self, name):
        if name == self._name:
            answer = self._answer
            if name in ("tables", "force_escape_sql"):
                return answer
            return lambda *args, **kwargs: answer
        return getattr(self._db, name)


HANDLE_METHODS = ["query", "query_one", "query_page", "add", "add_many", "merge", "update_many",
                  "delete", "execute", "session", "escape", "in_clause", "tables", "reflect",
                  "force_escape_sql", "escape_sql"]


# Export reads pages until the handle gives an empty one; a handle whose
# pages never end (every page the same object with rows) is an endless result.
ENDLESS = {("export", "query_page", "everything")}


def hostile_handle(runner, db, fixtures, method):
    for kind, answer in WRONG_ANSWERS:
        t = tessaly.Tessaly(Handle(db, method, answer))
        for operation, (function, args) in baseline_calls(t, fixtures).items():
            if (operation, method, kind) in ENDLESS:
                continue
            runner.call("%s over %s = %s" % (operation, method, kind),
                        lambda: function(*args))


def main():
    group, url = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGALRM, timeout)
    db, sample = database(url)
    fixtures = prepare(db, sample)
    if group == "--groups":
        for operation in baseline_calls(tessaly.Tessaly(db), fixtures):
            print("arguments:" + operation)
        for method in HANDLE_METHODS:
            print("handle:" + method)
        return
    runner = Runner()
    kind, _, name = group.partition(":")
    if kind == "arguments":
        hostile_arguments(runner, db, fixtures, name)
    else:
        hostile_handle(runner, db, fixtures, name)
    print("DONE %d calls; slowest %.2f s: %s" % ((runner.count,) + runner.slowest), flush=True)
    db.dispose()


if __name__ == "__main__":
    main()
