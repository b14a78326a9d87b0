"""query_one: one record by id under the query permission and the row-level
conditions of the model's main table, across aliases and SQL sources."""

import pytest

import builders
from query.query_models import plain_model, source_model
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict


def read_ids(tessaly, user, model, ids):
    """The ids that query_one finds among `ids`."""
    found = []
    for id in ids:
        row, status = tessaly.query_one(user, model, id)
        assert status == 200
        if row:
            assert row["id"] == id
            found.append(id)
    return found


def test_a_record_by_id_with_its_lookups_and_joins(tessaly, handle, sample):
    row, status = tessaly.query_one(sample.alice, "order", 2)
    assert status == 200
    assert (row["orderNo"], row["customerName"], row["dept.name"], row["note"]) == (
        "A-002", "Globex", "Support", "note of A-002")
    [(sql, names, keywords)] = handle.of("query_one")
    q = sample.db.escape
    # The id condition names the main table by the model's alias, as FROM does.
    assert sql.endswith(" from %s %s left join customers on customers.id = o.customerId "
                        "left join %s %s on %s.%s=%s.%s where %s.id=:id" % (
                            q("orders"), q("o"), q("departments"), q("dept"), q("o"),
                            q("deptId"), q("dept"), q("id"), q("o")))
    assert (names, keywords) == (["id", "session"], {"id": 2, "session": None})
    assert tessaly.query_one(sample.alice, "order", 99) == (None, 200)


def test_row_level_conditions_of_the_main_table(tessaly, handle, sample):
    # bob's condition, recorded under the table "orders", restricts the read.
    assert read_ids(tessaly, sample.bob, "order", [1, 2, 3, 4]) == sample.org2_order_ids
    sql, names, keywords = handle.of("query_one")[0]
    assert sql.endswith(".id=:id and (o.orgId = :user_orgId)")
    assert names == ["id", "user_orgId", "session"]
    assert "note" not in tessaly.query_one(sample.bob, "order", 2)[0]


def test_any_one_condition_suffices(tessaly, handle, sample):
    builders.grant_data(sample.db, sample.roles["clerk"], "orders", cond="o.customerId = 3")
    assert read_ids(tessaly, sample.bob, "order", [1, 2, 3, 4]) == [2, 3, 4]
    sql, _, _ = handle.of("query_one")[0]
    assert sql.endswith(".id=:id and (o.orgId = :user_orgId or o.customerId = 3)")


def test_conditions_under_the_model_name_do_not_apply_those_under_the_table_do(sample):
    db = sample.db
    role = builders.add_role(db, "reader")
    builders.grant_funcs(db, role, "order", "model", ["queryEnabled"])
    by_model, by_table = Dict(id=5, orgId="org1"), Dict(id=6, orgId="org1")
    builders.add_user_role(db, by_model.id, role)
    builders.add_user_role(db, by_table.id, role)
    only_model = builders.add_role(db, "only model")
    only_table = builders.add_role(db, "only table")
    builders.add_user_role(db, by_model.id, only_model)
    builders.add_user_role(db, by_table.id, only_table)
    builders.grant_data(db, only_model, "order", cond="o.orgId = $user.orgId")
    builders.grant_data(db, only_table, "orders", cond="o.orgId = $user.orgId")
    tessaly = Tessaly(db)
    assert read_ids(tessaly, by_model, "order", [1, 2, 3, 4]) == [1, 2, 3, 4]
    assert read_ids(tessaly, by_table, "order", [1, 2, 3, 4]) == [1, 3]
    # The searches follow the model name instead.
    assert sorted(r["id"] for r in tessaly.search_all(by_model, "order", {})[0]) == [1, 3]
    assert sorted(r["id"] for r in tessaly.search_all(by_table, "order", {})[0]) == [1, 2, 3, 4]


def test_a_model_without_alias_is_qualified_by_its_table(tessaly, handle, sample, grant):
    plain_model(sample.db)
    grant("cust_plain")
    row, _ = tessaly.query_one(sample.alice, "cust_plain", 3)
    assert row == {"id": 3, "name": "Initech", "city": "Graz"}
    q = sample.db.escape
    assert handle.of("query_one")[0][0].endswith(" from %s %s where %s.id=:id" % (
        q("customers"), q("customers"), q("customers")))


def test_row_level_joins_take_their_place_by_sort_key(tessaly, handle, sample):
    db = sample.db
    clerk = sample.roles["clerk"]
    builders.grant_data(db, clerk, "orders", join="join departments d5 on d5.id = o.deptId",
                        order=0)
    builders.grant_data(db, clerk, "orders", cond="d5.code = 'P'", order=5)
    assert read_ids(tessaly, sample.bob, "order", [1, 2, 3, 4]) == [2, 4]
    sql = handle.of("query_one")[0][0]
    q = sample.db.escape
    # Key 0 stands after the main FROM item (-1) and before the customers join (1).
    assert " from %s %s join departments d5 on d5.id = o.deptId left join customers " % (
        q("orders"), q("o")) in sql
    assert sql.endswith(" and (o.orgId = :user_orgId or d5.code = 'P')")


def test_context_variables_of_join_texts_and_sql_sources(tessaly, handle, sample, grant):
    db = sample.db
    builders.add_model(db, "ord_join", "orders", alias="o")
    builders.add_model_table(db, "ord_join", "departments", order=1, join=(
        "left join departments d on d.id = o.deptId and d.code <> $user.orgId"))
    builders.add_prop(db, "ord_join", "orderNo", "orders", "orderNo")
    builders.add_prop(db, "ord_join", "d.code", "departments", "code")
    source_model(db)
    grant("ord_join")
    grant("ord_src")
    # The join text binds :user_orgId; org1's code is no department's code, so
    # every department matches.
    row, status = tessaly.query_one(sample.alice, "ord_join", 2)
    assert status == 200 and (row["orderNo"], row["d.code"]) == ("A-002", "P")
    assert handle.of("query_one")[-1][2]["user_orgId"] == "org1"
    # The SQL source holds only the user's organisation; its alias qualifies the id.
    assert read_ids(tessaly, sample.alice, "ord_src", [1, 2, 3, 4]) == [1, 3]
    sql, names, _ = handle.of("query_one")[-1]
    assert sql.endswith(") as v where %s.id=:id" % db.escape("v"))
    assert names == ["id", "user_orgId", "session"]


@pytest.mark.parametrize("table, sql", [
    ("", "select id, orderNo from orders"),
    ("nowhere", None),
])
def test_a_model_without_reflected_main_table_is_not_found(tessaly, handle, sample, grant, table,
                                                           sql):
    builders.add_model(sample.db, "loose", table, alias="l", sql=sql)
    builders.add_prop(sample.db, "loose", "orderNo", table or "src", "orderNo")
    grant("loose")
    assert tessaly.query_one(sample.alice, "loose", 1) == ({"message": "loose不存在"}, 404)
    assert handle.of("query_one") == []
    if sql:  # a model over SQL text still searches
        page, status = tessaly.search(sample.alice, "loose", {"order": "orderNo"})
        assert status == 200 and [r["orderNo"] for r in page.data][:2] == ["A-001", "A-002"]


def test_refusals(tessaly, handle, sample, stranger, grant):
    assert tessaly.query_one(sample.alice, "nosuch", 1) == ({"message": "nosuch不存在"}, 404)
    assert tessaly.query_one(stranger, "order", 1) == ({"message": "无权限查询: Orders"}, 403)
    # Nothing the user may see: every property hidden or without a column.
    builders.add_model(sample.db, "bare", "orders", alias="b")
    builders.add_prop(sample.db, "bare", "ghost", "orders", "no_such_column")
    grant("bare")
    assert tessaly.query_one(sample.alice, "bare", 1) == (
        {"message": "bare无任何模型属性列可查询"}, 404)
    assert handle.of("query_one") == []


def test_a_row_level_value_named_like_a_handle_keyword(sample):
    class Bound(Tessaly):
        def build_acl_cond_sql(self, ctx, model):
            return ["o.id = :id"], {"id": 3}, []

    with pytest.raises(TypeError, match="^query_one\\(\\) got multiple values for keyword "
                                        "argument 'id'$"):
        Bound(sample.db).query_one(sample.alice, "order", 1)


def test_the_callers_session_reaches_only_the_record_read(tessaly, handle, sample):
    with sample.db.session() as session:
        row, _ = tessaly.query_one(sample.bob, "order", 4, session=session)
    assert row["id"] == 4
    assert [(op, kw["session"]) for op, _, _, kw in handle.reads if kw.get("session")] == [
        ("query_one", session)]
