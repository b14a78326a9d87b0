"""Row-level rules that hold against "or" and odd requests, and rights that
stay revoked once the host has evicted the cache."""

import pytest

import builders
from security.sqlcheck import assert_alike, recorded


def orgs_of(rows):
    return {row["orgId"] for row in rows}


def either_org(org, amount):
    return {"where": {"or": [{"field": "orgId", "op": "eq", "value": org},
                             {"field": "amount", "op": "ge", "value": amount}]}}


# Requests, each with a twin that differs from it in values only.
REQUESTS = [
    ({}, {}),
    (either_org("org1", 0), either_org("org3", 5)),
    ({"where": {"not": {"field": "orgId", "op": "eq", "value": "org2"}}},
     {"where": {"not": {"field": "orgId", "op": "eq", "value": "org9"}}}),
    ({"key": "A"}, {"key": "B"}),
    ({"key": "%"}, {"key": "_"}),
    ({"columns": ["orgId", "amount"], "order": [{"field": "orgId", "dir": "asc"}]},) * 2,
]


@pytest.mark.parametrize("args, twin", REQUESTS, ids=range(len(REQUESTS)))
def test_no_row_outside_the_organisation_against_or_in_rules_and_requests(
        tessaly, recorder, harsh, args, twin):
    db, clerk = harsh.db, harsh.roles["clerk"]
    # A rule with an "or" of its own, beside the organisation rule: both must hold.
    builders.grant_data(db, clerk, "order", cond="o.amount >= 0 or o.amount < 0")
    builders.grant_data(db, clerk, "order", cond="o.orgId = $user.orgId or 1 = 0")
    builders.grant_data(db, clerk, "orders", cond="o.orgId = $user.orgId or o.orgId is null")
    (page, status), statements = recorded(recorder, tessaly.search, harsh.bob, "order",
                                          dict(args, limit=1000))
    assert status == 200 and orgs_of(page.data) <= {"org2"}
    _, twin_statements = recorded(recorder, tessaly.search, harsh.bob, "order",
                                  dict(twin, limit=1000))
    assert_alike(harsh, statements, twin_statements)
    for id in harsh.org1_order_ids:
        assert tessaly.query_one(harsh.bob, "order", id) == (None, 200)


def revoke_query(db, role):
    db.execute("delete from _role_acl_func where " + db.escape("roleId") + " = :role",
               role=role)


def add_restriction(db, role):
    builders.grant_data(db, role, "order", cond="o.amount >= 300")


def hide_amount(db, role):
    builders.hide_prop(db, role, "order", "amount")


@pytest.mark.parametrize("change, table, refused", [
    (revoke_query, "_role_acl_func", lambda body, status: status == 403),
    (add_restriction, "_role_acl_data",
     lambda page, status: status == 200 and all(r["amount"] >= 300 for r in page.data)),
    (hide_amount, "_role_prop",
     lambda page, status: status == 200 and all("amount" not in r for r in page.data)),
])
@pytest.mark.parametrize("cache", ["on", "off", "off while changed"])
def test_a_revocation_holds_after_eviction(tessaly, recorder, harsh, change, table, refused,
                                          cache):
    bob, clerk = harsh.bob, harsh.roles["clerk"]
    tessaly.cache_enabled = cache == "on"
    before = tessaly.search(bob, "order", {})
    assert before[1] == 200 and not refused(*before)
    change(harsh.db, clerk)
    tessaly.evict_cache(table)
    if cache == "off while changed":
        tessaly.cache_enabled = True
    searches = []
    for key in ("A", "B"):
        answer, statements = recorded(recorder, tessaly.search, bob, "order", {"key": key})
        assert refused(*answer)
        searches.append(statements)
    assert_alike(harsh, *searches)
    if change is hide_amount:  # a hidden property is no filter either
        with pytest.raises(ValueError):
            tessaly.search(bob, "order", {"where": {"field": "amount", "op": "ge", "value": 0}})
