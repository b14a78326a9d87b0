"""build_sql over a table of models: the exact SQL text and bind values, and
the statement run on the database under test."""

import collections

import pytest

from query_models import (alias_model, as_model, blank_source_model, group_model, join_model,
                          labelled_model, lookup_model, plain_model, source_model, where_model)
from query_support import compile_sql, expand, expand_params, parser_names

Case = collections.namedtuple("Case", "id setup user model args sql params label values")

ORDER_SELECT = ('[o.id],[o.orderNo],[o.customerId],[customers.name] as "customerName",[o.deptId],'
                '[dept.name] as "dept.name",[dept.code] as "dept.code",[o.amount],[o.status],'
                '%s[o.orgId],[o.createdAt]')
ORDER_FROM = ("[orders] [o] left join customers on customers.id = o.customerId "
              "left join [departments] [dept] on [o.deptId]=[dept.id]")

CASES = [
    Case("sample-alice", None, "alice", "order", {},
         "select  " + ORDER_SELECT % "[o.note]," + " from " + ORDER_FROM + " order by [o.id] desc",
         {}, "orderNo", ["A-004", "A-003", "A-002", "A-001"]),
    Case("sample-bob-row-level-and-hidden-note", None, "bob", "order", {},
         "select  " + ORDER_SELECT % "" + " from " + ORDER_FROM
         + " where (o.orgId = :user_orgId) order by [o.id] desc",
         {"user_orgId": "org2"}, "orderNo", ["A-004", "A-002"]),
    Case("sample-search", None, "alice", "order", {"key": "A-00"},
         "select  " + ORDER_SELECT % "[o.note]," + " from " + ORDER_FROM
         + " where ([o.orderNo] like :key or [customers.name] like :key or [o.orderNo] = :key_raw)"
         " order by [o.id] desc",
         {"key": "%A-00%", "key_raw": "A-00"}, "orderNo", ["A-004", "A-003", "A-002", "A-001"]),
    Case("plain-table", plain_model, "alice", "cust_plain", {},
         "select  [customers.id],[customers.name],[customers.city] from [customers] [customers]",
         {}, "name", None),
    Case("plain-table-search", plain_model, "alice", "cust_plain", {"key": "Lyon"},
         "select  [customers.id],[customers.name],[customers.city] from [customers] [customers]"
         " where ([customers.name] like :key or [customers.city] = :key_raw)",
         {"key": "%Lyon%", "key_raw": "Lyon"}, "name", ["Acme"]),
    Case("alias-default-order-last-column", alias_model, "alice", "cust_alias", {},
         "select  [c.name],[c.city] from [customers] [c] order by [c.city] desc",
         {}, "name", ["Globex", "Acme", "Initech"]),
    Case("alias-all-labelled-orders-by-id", labelled_model, "alice", "cust_labels", {},
         'select  [c.name] as "customerName",[c.city] as "town" from [customers] [c]'
         " order by [c.id] desc",
         {}, "customerName", ["Initech", "Globex", "Acme"]),
    Case("join-tables-with-request-conditions", join_model, "alice", "ord_join",
         {"joinCond": {"cu": {"field": "custName", "op": "eq", "value": "Acme"},
                       "departments": {"field": "orderNo", "op": "ne", "value": "A-002"}},
          "order": [{"field": "orderNo", "dir": "asc"}]},
         'select  [o.orderNo],[customers.name] as "custName",[d.code] as "d.code"'
         " from [orders] [o] left join [customers] on [customers.name] = :{qf0}"
         " left join departments d on d.id = o.deptId and d.code <> :user_orgId"
         " and ([o.orderNo] <> :{qf1}) order by [o.orderNo] asc",
         {"user_orgId": "org1", "{qf0}": "Acme", "{qf1}": "A-002"},
         "d.code", ["S", None, "S", "S"]),
    Case("sql-source", source_model, "alice", "ord_src", {},
         'select  [v.id],[v.orderNo],[v.amount],[v.amount] as "total"'
         " from (select id, orderNo, amount, orgId from orders where orgId = :user_orgId) as v"
         " order by [v.amount] asc",
         {"user_orgId": "org1"}, "orderNo", ["A-003", "A-001"]),
    Case("blank-sql-source-reads-the-table", blank_source_model, "alice", "ord_blank", {},
         "select  [o.orderNo] from [orders] [o] order by [o.orderNo] desc",
         {}, "orderNo", ["A-004", "A-003", "A-002", "A-001"]),
    Case("lookups-with-and-without-object-name", lookup_model, "alice", "ord_lookup",
         {"key": "Sales"},
         'select  [o.id],[o.deptId],[departments.name] as "departments.name",[o.customerId],'
         '[cust.city] as "cust.city",[cust.name] as "cust.name" from [orders] [o]'
         " left join [departments] [departments] on [o.deptId]=[departments.id]"
         " left join [customers] [cust] on [o.customerId]=[cust.id]"
         " where (departments.name like :key or cust.city = :key_raw)",
         {"key": "%Sales%", "key_raw": "Sales"}, "cust.name", None),
    Case("as-enabled-columns", as_model, "alice", "ord_as", {},
         'select  [o.orderNo],[city] as "custCity",[o.orderNo] as "number" from [orders] [o]'
         " left join customers on customers.id = o.customerId order by [o.orderNo] desc",
         {}, "custCity", ["Oslo", "Graz", "Oslo", "Lyon"]),
    Case("group-by-and-distinct", group_model, "alice", "ord_group", {},
         "select distinct [o.status] from [orders] [o] group by o.status",
         {}, "status", None),
    Case("model-where-and-order-by", where_model, "bob", "ord_where", {},
         "select  [o.orderNo],[o.amount] from [orders] [o] where (o.orgId = :user_orgId)"
         " order by [o.amount] desc , o.orderNo",
         {"user_orgId": "org2"}, "orderNo", ["A-004", "A-002"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_compiled_statement(sample, case):
    db = sample.db
    if case.setup:
        case.setup(db)
        db.reflect()
    user = getattr(sample, case.user)
    result = compile_sql(db, user, case.model, case.args)
    names = parser_names(result.params)
    sql = result.to_sql()
    assert sql == expand(db, case.sql, names)
    assert result.params == expand_params(case.params, names)

    rows = db.query(sql, **result.params)
    values = [r[case.label] for r in rows]
    if case.values is None:
        assert values  # the statement runs and finds rows
    else:
        assert values == case.values
    page = db.query_page(sql, page=1, limit=2, do_count=1, **result.params)
    assert page.total == len(rows) and len(page.data) == min(2, len(rows))
