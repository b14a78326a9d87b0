"""Module start-up: namespace, constants, classes and the operations' Python face."""
import inspect
import logging
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora.db._tessaly as tessaly

# The package's root: the repository, or the staged sanitized build.
ROOT = Path(os.environ.get("TESSALY_PACKAGE_ROOT") or Path(__file__).resolve().parents[2])

NAMESPACE = [
    "logging", "re", "uuid", "datetime", "Integer", "DateTime", "Time", "String", "Boolean",
    "Dict", "create_sheet", "JsonSqlParser", "log", "cached_models", "SqlBlock", "SqlResult",
    "PermCheckResult", "ModelInfo", "trim_get", "Tessaly",
]

CACHED_MODELS = {
    "_role", "_user_role", "_acl_func", "_acl_data", "_prop", "_model", "_role_acl_func",
    "_resource", "_role_acl_data", "_model_table", "_role_prop",
}

# Every operation of Tessaly in class order, with its Python signature.
TESSALY_OPERATIONS = [
    ("__init__", "db"), ("escape", "key"), ("sql_page", "sql, page, limit"),
    ("sql_count", "sql"), ("is_mssql", ""), ("in_clause", "key, param_array"), ("session", ""),
    ("clear_cache", ""), ("evict_cache", "model"), ("_read_cache", "cache_key"),
    ("_write_cache", "cache_key, val"), ("model_info", "entity, user=None, session=None"),
    ("table_column", "table_column"), ("guess_column_type", "@c"),
    ("acl_data", "uid, model, session=None"), ("acl_model", "uid, model, session=None"),
    ("_acl_func_cond", "@resource_type=None, resource=None"), ("_acl_func_result", "@acl"),
    ("acl_func", "uid, resource_type=None, resource=None, session=None"),
    ("acl_prop", "uid, model, session=None"), ("normalize_sql", "sql, ctx"),
    ("build_acl_cond_sql", "ctx, model"), ("add_cond", "conds, new_conds, rel='and'"),
    ("parse_where_cond", "args, info"), ("parse_join_cond", "args, info"),
    ("parse_orderby", "args, info"),
    ("build_sql_blocks", "info, filter_props=None, join_cond={}, ctx=None"),
    ("build_sql", "user, model, args={}, extra_conds=[], extra_params={}"),
    ("search_one", "user, entity, args={}, extra_conds=[], extra_params={}, session=None"),
    ("search_all", "user, entity, args={}, extra_conds=[], extra_params={}, session=None"),
    ("_limit", "args"),
    ("search", "user, entity, args={}, extra_conds=[], extra_params={}, session=None"),
    ("export", "user, entity, args={}, extra_conds=[], extra_params={}, session=None"),
    ("query_one", "user, entity, id, session=None"),
    ("check_perm", "user, model, op_key, op_name, session=None"),
    ("check_perm_ext", "user, func, func_name, session=None"),
    ("create", "user, model, data, session=None"), ("create_many", "user, model, data, session=None"),
    ("update", "user, model, data, session=None"), ("_update", "user, model, data, session"),
    ("update_many", "user, model, data, keys=None, session=None"),
    ("delete", "user, model, id, session=None"), ("_delete", "user, model, id, session"),
    ("relation", "user, link_model, from_key=None, from_data=None, to_key=None, to_data=None, session=None"),
    ("relation_update", "user, relation_model, add_data=None, del_data=None, session=None"),
    ("_update_rel", "sess, user, add_data, t, info"), ("_del_rel", "sess, del_data, t"),
    ("beautify_display_name", "@name"),
    ("generate_table_columns", "s, model, t, columns=None, alias=None, is_main=True, info=None"),
    ("generate_columns", "model, info, session=None"), ("_generate_columns", "model, info, s"),
    ("sync_model", "model, session=None"), ("find_dict_domains", "domains=[]"),
    ("find_link_domains", "user, info"), ("primary_key_cond", "data, t"),
    ("primary_key_cond_list", "data, t"), ("normalize_create_entity", "user, data, info"),
    ("generate_seq", "name, user"), ("normalize_create_entity_list", "user, data, info"),
    ("normalize_update_entity", "user, data, info"),
    ("normalize_update_entity_list", "user, data, info"),
]

RECORD_OPERATIONS = {
    "SqlBlock": [("__init__", ""), ("sorted_join_tables", "")],
    "SqlResult": [("__init__", ""), ("to_sql", "export=False")],
    "PermCheckResult": [("__init__", "")],
    "ModelInfo": [("__init__", ""), ("main_table_name", ""), ("table_name", "table"),
                  ("db_table", "alias")],
}

DOCSTRINGS = {
    "create_many": "批量增加，验证创建功能权限\n:param user: 登录用户\n:param model: 业务模型\n"
                   ":param data: 数据列表\n:return:",
    "update_many": "批量更新，验证更新功能权限，批量数据各个对应的数据权限\n:param user: 登录用户\n"
                   ":param model: 业务模型\n:param data: 数据列表\n:return:",
    "find_link_domains": "处理关联表支持表头字典过滤\n:param user:\n:param info:\n:return:",
    "primary_key_cond_list": "批量更新仅支持默认id为主键",
}


def declared(cls_name):
    return TESSALY_OPERATIONS if cls_name == "Tessaly" else RECORD_OPERATIONS[cls_name]


def built(cls_name):
    """(name, signature text) of the operations the class holds, in declared order."""
    cls = getattr(tessaly, cls_name)
    return [(name, sig) for name, sig in declared(cls_name) if name in vars(cls)]


def all_built():
    for cls_name in ["SqlBlock", "SqlResult", "PermCheckResult", "ModelInfo", "Tessaly"]:
        for name, sig in built(cls_name):
            yield cls_name, name, sig


def python_twin(cls_name, name, sig):
    """A pure-Python function with the same qualified name and parameters."""
    static = sig.startswith("@")
    params = sig.lstrip("@")
    if not static:
        params = "self" + (", " + params if params else "")
    ns = {}
    exec(textwrap.dedent(f"""
        class {cls_name}:
            def {name}({params}):
                pass
        """), ns)
    return ns[cls_name].__dict__[name]


def test_module_is_the_built_extension():
    assert tessaly.__file__.endswith(".so")
    assert Path(tessaly.__file__).parent == ROOT / "velmora" / "db"


def test_namespace_holds_exactly_the_startup_names_in_order():
    names = [n for n in vars(tessaly) if not (n.startswith("__") and n.endswith("__"))]
    assert names == NAMESPACE
    assert tessaly.__doc__ is None


def test_imported_names_are_the_dependencies_themselves():
    import datetime
    import re
    import uuid

    import sqlalchemy.types as types

    import velmora.db.db as db
    import velmora.db.qforma as qforma
    import velmora.db.xlsx as xlsx

    assert tessaly.logging is logging and tessaly.re is re and tessaly.uuid is uuid
    assert tessaly.datetime is datetime.datetime
    for name in ["Integer", "DateTime", "Time", "String", "Boolean"]:
        assert getattr(tessaly, name) is getattr(types, name)
    assert tessaly.Dict is db.Dict
    assert tessaly.create_sheet is xlsx.create_sheet
    assert tessaly.JsonSqlParser is qforma.JsonSqlParser


def test_constants():
    assert tessaly.cached_models == CACHED_MODELS and isinstance(tessaly.cached_models, set)
    assert "_dict" not in tessaly.cached_models
    assert tessaly.log is logging.getLogger("velmora.db._tessaly")
    assert tessaly.log.level == logging.NOTSET and tessaly.log.handlers == []


def test_reimport_returns_the_loaded_module():
    import importlib

    assert importlib.import_module("velmora.db._tessaly") is tessaly


@pytest.mark.parametrize("cls_name", ["SqlBlock", "SqlResult", "PermCheckResult", "ModelInfo", "Tessaly"])
def test_classes_are_plain_python_classes(cls_name):
    cls = getattr(tessaly, cls_name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "velmora.db._tessaly"
    assert cls.__qualname__ == cls.__name__ == cls_name
    assert cls.__doc__ is None
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    members = [n for n in members if n not in ("__dict__", "__weakref__", "__module__", "__qualname__", "__doc__")]
    # Operations only, in declared order; nothing that is not declared.
    assert members == [name for name, _ in built(cls_name)]


def test_instances_carry_a_dict():
    obj = tessaly.Tessaly(None)
    obj.extra = 1
    assert vars(obj)["extra"] == 1


@pytest.mark.parametrize("cls_name,name,sig", list(all_built()), ids=lambda v: str(v))
def test_operation_looks_like_a_python_function(cls_name, name, sig):
    raw = getattr(tessaly, cls_name).__dict__[name]
    static = sig.startswith("@")
    assert isinstance(raw, staticmethod) == static
    func = raw.__func__ if static else raw
    twin = python_twin(cls_name, name, sig)
    assert func.__name__ == name
    assert func.__qualname__ == f"{cls_name}.{name}"
    assert func.__module__ == "velmora.db._tessaly"
    assert func.__doc__ == DOCSTRINGS.get(name)
    assert inspect.signature(func) == inspect.signature(twin)
    assert (func.__defaults__ is None) == (twin.__defaults__ is None)
    if func.__defaults__ is not None:
        assert func.__defaults__ == twin.__defaults__
        # The shared default objects are the same on every read.
        assert all(a is b for a, b in zip(func.__defaults__, func.__defaults__))


def test_shared_defaults_are_separate_objects_per_operation():
    ops = [getattr(tessaly.Tessaly, n) for n in ("build_sql", "search_one", "search_all", "search", "export")
           if hasattr(tessaly.Tessaly, n)]
    mutable = [d for op in ops for d in op.__defaults__ if isinstance(d, (dict, list))]
    assert len({id(d) for d in mutable}) == len(mutable)


BAD_CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10), {}),
    ((), {"unknown": 1}),
    ((1,), {"self": 2}),
]


@pytest.mark.parametrize("cls_name,name,sig", list(all_built()), ids=lambda v: str(v))
def test_argument_errors_read_as_pythons_own(cls_name, name, sig):
    raw = getattr(tessaly, cls_name).__dict__[name]
    static = sig.startswith("@")
    func = raw.__func__ if static else raw
    twin = python_twin(cls_name, name, sig)
    params = list(inspect.signature(twin).parameters)
    calls = list(BAD_CALLS)
    if params:
        calls.append(((1,), {params[0]: 1}))  # the same argument twice
    for args, kwargs in calls:
        with pytest.raises(TypeError) as expected:
            bind_or_raise(twin, args, kwargs)
        with pytest.raises(TypeError) as got:
            bind_or_raise(func, args, kwargs)
        assert str(got.value) == str(expected.value)


def bind_or_raise(func, args, kwargs):
    """Calls func only when the arguments are wrong, so no body runs."""
    try:
        inspect.signature(func).bind(*args, **kwargs)
    except TypeError:
        func(*args, **kwargs)
        raise AssertionError("accepted arguments that do not bind")
    raise TypeError("binds")


def test_methods_bind_to_instances_and_accept_keywords():
    class Handle:
        def escape(self, key):
            return f"<{key}>"

    obj = tessaly.Tessaly(db=Handle())
    assert obj.escape(key="x") == "<x>"
    assert tessaly.Tessaly.escape(obj, "y") == "<y>"
    assert obj.escape.__self__ is obj


def test_static_operations_work_on_class_and_instance():
    obj = tessaly.Tessaly(None)
    for target in (tessaly.Tessaly, obj):
        assert target.guess_column_type(None) == "string"
        assert target.guess_column_type(c=None) == "string"


def test_required_session_of_internal_update_is_enforced():
    if not hasattr(tessaly.Tessaly, "_update"):
        pytest.skip("writes are built later")
    obj = tessaly.Tessaly(None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'session'"):
        obj._update(None, "m", {})


def make_package(tmp_path, edit):
    """A copy of the host package beside the built module, changed by `edit`."""
    pkg = tmp_path / "velmora"
    shutil.copytree(ROOT / "velmora", pkg, ignore=shutil.ignore_patterns("_tessaly", "__pycache__"))
    edit(pkg / "db")
    return tmp_path


def run_python(path, code):
    env = dict(os.environ, PYTHONPATH=str(path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, cwd=path)


IMPORT_AND_REPORT = """
    import sys
    try:
        import velmora.db._tessaly
    except BaseException as e:
        print(type(e).__name__, '|', e)
    print('loaded' if 'velmora.db._tessaly' in sys.modules else 'absent')
    try:
        import velmora.db._tessaly
    except BaseException as e:
        print('again', type(e).__name__)
"""


@pytest.mark.parametrize("edit,expected", [
    (lambda d: (d / "qforma.py").unlink(),
     "ModuleNotFoundError | No module named 'velmora.db.qforma'"),
    (lambda d: (d / "qforma.py").write_text("X = 1\n"),
     "ImportError | cannot import name 'JsonSqlParser' from 'velmora.db.qforma'"),
    (lambda d: (d / "db.py").write_text("raise RuntimeError('host layer broken')\n"),
     "RuntimeError | host layer broken"),
], ids=["missing-sibling", "sibling-without-name", "sibling-raises"])
def test_failed_import_passes_out_unchanged_and_leaves_no_module(tmp_path, edit, expected):
    path = make_package(tmp_path, edit)
    out = run_python(path, IMPORT_AND_REPORT).stdout.splitlines()
    assert out[0].startswith(expected)
    assert out[1] == "absent"
    assert out[2].startswith("again")


def test_loaded_as_top_level_module_fails_at_the_relative_imports(tmp_path):
    so = Path(tessaly.__file__)
    shutil.copy(so, tmp_path / so.name)
    out = run_python(tmp_path, """
        import sys
        try:
            import _tessaly
        except ImportError as e:
            print(e)
        print('sqlalchemy.types' in sys.modules, '_tessaly' in sys.modules)
    """).stdout.splitlines()
    assert out == ["attempted relative import with no known parent package", "True False"]
