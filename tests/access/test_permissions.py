"""Operation permissions (acl_func, acl_model) and the checks check_perm and
check_perm_ext, on the sample database."""

import pytest

import builders
from velmora.db._tessaly import PermCheckResult, Tessaly
from velmora.db.db import Dict

ACL_FUNC_SQL = (
    'select distinct s.resource, s.type, a.funcKey, a.id as "funcId", a.resourceId '
    "from _acl_func a, _resource s, _user_role ur, _role_acl_func rf where "
    "{}a.resourceId = s.id and ur.userId = :uid and ur.roleId = rf.roleId and rf.aclFuncId = a.id"
)

FILTERS = [
    (None, None, ""),
    ("model", None, "s.type = :resource_type and "),
    (None, "order", "s.resource = :resource and "),
    ("model", "order", "s.type = :resource_type and s.resource = :resource and "),
    ("", "", ""),
]

NOBODY = Dict(id=99, orgId="org9")


def ops_of(groups):
    return {g["resource"]: sorted(op["funcKey"] for op in g["ops"]) for g in groups}


def test_new_result_has_four_empty_fields_in_order():
    assert list(vars(PermCheckResult()).items()) == [
        ("info", None), ("status", None), ("acl", None), ("message", None)]


@pytest.mark.parametrize("resource_type, resource, cond", FILTERS)
def test_statement_text_keywords_and_cache_key(tessaly, handle, sample, resource_type,
                                               resource, cond):
    assert Tessaly._acl_func_cond(resource_type, resource) == cond
    assert tessaly._acl_func_cond(resource=resource, resource_type=resource_type) == cond

    with sample.db.session() as s:
        groups = tessaly.acl_func(sample.alice.id, resource_type, resource, session=s)
        [(sql, params)] = handle.queries
        assert sql == ACL_FUNC_SQL.format(cond)
        assert list(params.items()) == [("resource_type", resource_type),
                                        ("resource", resource),
                                        ("uid", builders.bound_number(sample.db, 1)),
                                        ("session", s)]
    assert ops_of(groups) == {"order": sorted(builders.ALL_OPS)}
    # An answer read in a caller's session is that caller's; the one read
    # without a session is kept.
    key = "/acl_func/1/%s/%s" % (resource_type or "", resource or "")
    assert key not in tessaly.cache
    groups = tessaly.acl_func(sample.alice.id, resource_type, resource)
    assert tessaly.cache[key] is groups


def test_groups_follow_the_rows_and_collapse_grants_through_several_roles(tessaly, sample):
    db = sample.db
    auditor = builders.add_role(db, "auditor")
    builders.add_user_role(db, sample.alice.id, auditor)
    # query and export again through a second role, plus a function resource.
    builders.grant_funcs(db, auditor, "order", "model", ["queryEnabled", "exportEnabled"])
    [run_id] = builders.grant_funcs(db, auditor, "sales_report", "func", ["run"])

    groups = tessaly.acl_func(sample.alice.id)
    assert ops_of(groups) == {"order": sorted(builders.ALL_OPS), "sales_report": ["run"]}
    report = next(g for g in groups if g["resource"] == "sales_report")
    assert list(report) == ["resource", "type", "resourceId", "ops"]
    assert report["type"] == "func"
    assert report["ops"] == [{"funcKey": "run", "funcId": run_id}]
    assert list(report["ops"][0]) == ["funcKey", "funcId"]
    assert tessaly.acl_model(sample.alice.id, "order") == {k: 1 for k in builders.ALL_OPS}


def test_grouping_is_by_resource_id_in_row_order():
    rows = [Dict(resource="a", type="model", funcKey="q", funcId=1, resourceId=10),
            Dict(resource="b", type="func", funcKey="run", funcId=2, resourceId=20),
            Dict(resource="a", type="model", funcKey="e", funcId=3, resourceId=10)]
    assert Tessaly._acl_func_result(rows) == [
        {"resource": "a", "type": "model", "resourceId": 10,
         "ops": [{"funcKey": "q", "funcId": 1}, {"funcKey": "e", "funcId": 3}]},
        {"resource": "b", "type": "func", "resourceId": 20,
         "ops": [{"funcKey": "run", "funcId": 2}]},
    ]
    assert Tessaly._acl_func_result([]) == []


def test_duplicate_operation_rows_give_two_entries_and_one_key(tessaly, sample):
    db = sample.db
    resource_id = db.query_one("select id from _resource where resource = 'order'")["id"]
    twin = db.add("_acl_func", {"funcKey": "queryEnabled", "resourceId": resource_id})["id"]
    db.add("_role_acl_func", {"roleId": sample.roles["clerk"], "aclFuncId": twin})

    [group] = tessaly.acl_func(sample.bob.id, "model", "order")
    assert [op["funcKey"] for op in group["ops"]] == ["queryEnabled", "queryEnabled"]
    assert tessaly.acl_model(sample.bob.id, "order") == {"queryEnabled": 1}


def test_user_without_roles_holds_nothing_and_is_asked_once(tessaly, handle):
    assert tessaly.acl_func(NOBODY.id) == []
    assert tessaly.acl_model(NOBODY.id, "order") is None
    result = tessaly.check_perm(NOBODY, "order", "queryEnabled", "查询")
    assert (result.status, result.message, result.acl) == (403, {"message": "无权限查询: Orders"}, None)

    asked = len(handle.queries)
    assert tessaly.acl_func(NOBODY.id) == []
    assert tessaly.check_perm(NOBODY, "order", "queryEnabled", "查询").status == 403
    assert len(handle.queries) == asked


def test_model_without_resource_rows_is_refused(tessaly, sample):
    builders.add_model(sample.db, "invoice", "orders", displayName="发票")
    assert tessaly.acl_model(sample.alice.id, "invoice") is None
    result = tessaly.check_perm(sample.alice, "invoice", "queryEnabled", "查询")
    assert result.status == 403
    assert result.message == {"message": "无权限查询: 发票"}
    assert result.info.model["displayName"] == "发票"


def test_missing_model_is_404_and_reads_no_permission(tessaly, handle, sample):
    # A resource of that name exists and is granted: still no model.
    builders.grant_funcs(sample.db, sample.roles["manager"], "ghost", "model", ["queryEnabled"])
    result = tessaly.check_perm(sample.alice, "ghost", "queryEnabled", "查询")
    assert vars(result) == {"info": None, "status": 404, "acl": None,
                            "message": {"message": "ghost不存在"}}
    assert handle.reading("_acl_func") == []


@pytest.mark.parametrize("user, op_key, op_name, status, message, acl", [
    ("bob", "queryEnabled", "查询", 200, None, {"queryEnabled": 1}),
    ("bob", "exportEnabled", "导出", 403, "无权限导出: Orders", None),
    ("bob", "noSuchOp", None, 403, "无权限None: Orders", None),
    ("alice", "deleteEnabled", "删除", 200, None, {k: 1 for k in builders.ALL_OPS}),
])
def test_check_perm(tessaly, sample, user, op_key, op_name, status, message, acl):
    result = tessaly.check_perm(getattr(sample, user), "order", op_key, op_name)
    assert result.status == status
    assert result.acl == acl
    assert result.message == (message and {"message": message})
    assert result.info.model["displayName"] == "Orders"


def test_check_perm_hands_its_session_to_the_lookup(tessaly, handle, sample):
    with sample.db.session() as s:
        assert tessaly.check_perm(sample.bob, "order", "queryEnabled", "查询",
                                  session=s).status == 200
    [params] = [p for sql, p in handle.queries if "_acl_func " in sql]
    assert params["session"] is s


class RolledBack(Exception):
    pass


def test_a_grant_seen_inside_a_session_is_not_kept_for_everyone(tessaly, sample):
    db = sample.db
    export_id = db.query_one(
        "select a.id from _acl_func a, _resource s where a.resourceId = s.id "
        "and s.resource = 'order' and a.funcKey = 'exportEnabled'")["id"]
    grant = {"roleId": sample.roles["clerk"], "aclFuncId": export_id}

    def check(session=None):
        return tessaly.check_perm(sample.bob, "order", "exportEnabled", "导出", session).status

    with pytest.raises(RolledBack):
        with db.session() as s:
            s.add("_role_acl_func", grant)
            assert check(s) == 200
            raise RolledBack
    assert check() == 403
    # What the cache holds still answers inside a session.
    with pytest.raises(RolledBack):
        with db.session() as s:
            s.add("_role_acl_func", grant)
            assert check(s) == 403
            raise RolledBack


@pytest.fixture
def report(sample):
    """The function "sales_report" with the operation "run", granted to bob."""
    db = sample.db
    [func_id] = builders.grant_funcs(db, sample.roles["clerk"], "sales_report", "func", ["run"])
    resource_id = db.query_one("select id from _resource where resource = 'sales_report'")["id"]
    return [{"resource": "sales_report", "type": "func", "resourceId": resource_id,
             "ops": [{"funcKey": "run", "funcId": func_id}]}]


def test_check_perm_ext_grants_on_any_operation_of_the_function(tessaly, sample, report):
    result = tessaly.check_perm_ext(sample.bob, "sales_report", "销售报表")
    assert vars(result) == {"info": None, "status": 200, "acl": report, "message": None}
    assert result.acl is tessaly.cache["/acl_func/2/func/sales_report"]


@pytest.mark.parametrize("user, func", [("alice", "sales_report"), ("bob", "other_report"),
                                        ("bob", "order")])
def test_check_perm_ext_refuses_without_an_operation(tessaly, sample, report, user, func):
    result = tessaly.check_perm_ext(getattr(sample, user), func, "销售报表")
    assert vars(result) == {"info": None, "status": 403, "acl": None,
                            "message": {"message": "无权限: 销售报表"}}


@pytest.mark.parametrize("name", [None, ""])
def test_an_empty_name_grants_nothing_and_asks_nothing(tessaly, handle, sample, report, name):
    # bob holds operations on a model and a function; an empty name must not
    # match either of them.
    assert tessaly.acl_model(sample.bob.id, name) is None
    result = tessaly.check_perm_ext(sample.bob, name, "报表")
    assert (result.status, result.acl, result.message) == (403, None, {"message": "无权限: 报表"})
    assert handle.queries == []


def test_cache_reuse_and_keys(tessaly, handle, sample):
    alice = sample.alice
    first = tessaly.check_perm(alice, "order", "queryEnabled", "查询")
    asked = len(handle.queries)
    second = tessaly.check_perm(alice, "order", "updateEnabled", "更新")
    assert len(handle.queries) == asked  # warm: no database at all
    assert second.acl == first.acl and second.info is first.info

    groups = tessaly.acl_func(7)
    assert tessaly.acl_func("7") is groups
    assert tessaly.acl_func(7, "", "") is groups
    assert "/acl_func/7//" in tessaly.cache and "/acl_func/1/model/order" in tessaly.cache
    assert len(handle.reading("_acl_func")) == 2

    tessaly.cache_enabled = False
    tessaly.acl_func(7)
    tessaly.acl_func(7)
    assert len(handle.reading("_acl_func")) == 4
