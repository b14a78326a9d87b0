"""Row-level data permissions: acl_data, build_acl_cond_sql, and the context
variables of normalize_sql."""

import datetime
import decimal
import random
import re

import pytest

import builders
from velmora.db.db import Dict

ACL_DATA_SQL = (
    "select distinct a.cond, a.join, a.model, a.name, a.order "
    "from _acl_data a, _user_role ur, _role_acl_data rd where "
    "{}ur.userId = :uid and ur.roleId = rd.roleId and rd.aclDataId = a.id"
)

VARIABLE = re.compile(r"\$\w+\.{0,1}\w+")


def order_ids(db, conds, params, joins=()):
    """Runs the conditions and joins on the sample's orders; the ids found."""
    sql = "select o.id from orders o"
    for text, _ in sorted(joins, key=lambda pair: pair[1]):
        sql += " " + text
    if conds:
        sql += " where " + " and ".join("(%s)" % c for c in conds)
    return sorted(row["id"] for row in db.query(sql + " order by o.id", **params))


def table_snapshot(db):
    return {t: [dict(r) for r in db.query("select * from %s order by id" % t)]
            for t in ("_acl_data", "_role_acl_data", "_user_role", "orders")}


# ---- acl_data ---------------------------------------------------------------

@pytest.mark.parametrize("model, cond, key", [
    ("order", "a.model = :model and ", "/acl_data/2/order"),
    (None, "", "/acl_data/2/None"),
    ("", "", "/acl_data/2/"),
])
def test_acl_data_statement_keywords_and_cache(tessaly, handle, sample, model, cond, key):
    with sample.db.session() as s:
        rows = tessaly.acl_data(sample.bob.id, model, session=s)
        [(sql, params)] = handle.queries
        assert sql == ACL_DATA_SQL.format(cond)
        assert list(params.items()) == [("model", model),
                                        ("uid", builders.bound_number(sample.db, 2)),
                                        ("session", s)]
    # Without a model the rows of every model come back.
    assert sorted(r["model"] for r in rows) == (["order"] if model else ["order", "orders"])
    assert rows[0]["cond"] == sample.bob_cond
    # Read in a caller's session, the rows are that caller's alone.
    assert key not in tessaly.cache
    rows = tessaly.acl_data(2, model)
    assert tessaly.cache[key] is rows
    assert tessaly.acl_data(2, model) is rows
    assert len(handle.queries) == 2


def test_acl_data_without_rows_is_cached_too(tessaly, handle, sample):
    assert not tessaly.acl_data(sample.alice.id, "order")
    assert not tessaly.acl_data(sample.alice.id, "order")
    assert len(handle.queries) == 1


# ---- build_acl_cond_sql ---------------------------------------------------------

@pytest.mark.parametrize("model", ["order", "orders"])
def test_conditions_without_joins_select_the_users_rows(tessaly, handle, sample, model):
    conds, params, joins = tessaly.build_acl_cond_sql({"user": sample.bob}, model)
    assert (conds, params, joins) == (["o.orgId = :user_orgId"], {"user_orgId": "org2"}, [])
    assert order_ids(sample.db, conds, params) == sample.org2_order_ids
    # Read through the handle itself, never in a session.
    assert [p["session"] for _, p in handle.queries] == [None]


def test_a_user_without_rows_gets_three_empty_members(tessaly, sample):
    assert tessaly.build_acl_cond_sql({"user": sample.alice}, "order") == ([], {}, [])


@pytest.fixture
def carol(sample):
    """A user of org1 in Lyon whose role "regional" restricts "order" through
    joins: one join with a condition, the same join again at a later sort key,
    and a join without a condition."""
    db = sample.db
    regional = builders.add_role(db, "regional")
    builders.add_user_role(db, 3, regional)
    same_city = "join customers c on c.id = o.customerId and c.city = $city"
    builders.grant_data(db, regional, "order", cond="c.orgId = $user.orgId", join=same_city,
                        order=3)
    builders.grant_data(db, regional, "order", join=same_city, order=9, name="twin")
    builders.grant_data(db, regional, "order",
                        join="join departments d on d.id = o.deptId and d.code = $user.dept",
                        order=2)
    return Dict(id=3, orgId="org1", dept="S")


def test_conditions_with_joins_select_the_users_rows(tessaly, sample, carol):
    ctx = {"user": carol, "city": "Lyon"}
    conds, params, joins = tessaly.build_acl_cond_sql(ctx, "order")
    assert conds == ["c.orgId = :user_orgId"]
    assert params == {"user_orgId": "org1", "city": "Lyon", "user_dept": "S"}
    assert sorted(joins, key=lambda pair: pair[1]) == [
        ("join departments d on d.id = o.deptId and d.code = :user_dept", 2),
        ("join customers c on c.id = o.customerId and c.city = :city", 3),
    ]
    # Acme (org1, Lyon) has order 1, in the Sales department.
    assert order_ids(sample.db, conds, params, joins) == [1]
    ctx["city"] = "Graz"
    assert order_ids(sample.db, *tessaly.build_acl_cond_sql(ctx, "order")) == [3]


@pytest.mark.parametrize("ctx", [{}, {"user": None}, {"user": Dict()}, {"user": ""}])
def test_a_context_without_user_is_refused_before_any_query(tessaly, handle, ctx):
    with pytest.raises(Exception) as raised:
        tessaly.build_acl_cond_sql(ctx, "order")
    assert type(raised.value) is Exception
    assert str(raised.value) == "user object must included in ctx"
    assert handle.queries == []


def test_fragments_that_bind_one_parameter_to_two_values_are_refused(tessaly, sample):
    db = sample.db
    clerk = sample.roles["clerk"]
    builders.grant_data(db, clerk, "order", cond="o.customerId = $user.id")
    builders.grant_data(db, clerk, "order", cond="o.id <> $user_id")
    before = table_snapshot(db)
    # $user.id and $user_id both become :user_id.
    with pytest.raises(ValueError, match="'user_id'"):
        tessaly.build_acl_cond_sql({"user": sample.bob, "user_id": 4}, "order")
    assert table_snapshot(db) == before

    conds, params, _ = tessaly.build_acl_cond_sql({"user": sample.bob, "user_id": 2}, "order")
    assert params == {"user_orgId": "org2", "user_id": builders.bound_number(db, 2)}
    # Orders of customer 2 in org2, except order 2 itself.
    assert order_ids(db, conds, params) == [4]


# ---- normalize_sql: which texts are variables ----------------------------------

class Word(str):
    """A context value for any key: the key itself, whose properties are
    key + "_" + property (so $a.b and $a_b agree on the value of :a_b)."""

    def get(self, prop):
        return Word(self + "_" + prop)


class Everything:
    def get(self, key):
        return Word(key)


def expected_text(text):
    return VARIABLE.sub(lambda m: ":" + m.group()[1:].replace(".", "_"), text)


def expected_params(text):
    names = [m[1:].replace(".", "_") for m in VARIABLE.findall(text)]
    return dict.fromkeys(names)


TRICKY_TEXTS = [
    "", "no variables at all", "$", "$$", "$a", "$ab", "$a.b", "$ab.", "$a.", "$.ab",
    "$user.id.x", "$a..b", "$ab..cd", "$$ab", "$a$bc", "$ab$cd", "$ab.cd$ef.gh",
    "x=$user.id and y=$user", "$_", "$__", "$_._", "$1", "$12", "$a-b", "$ab-cd",
    "'$ab' || $ab.c", "$ab.c.d.e", "$user.orgId)", "($ab,$cd)", "$ab\n$cd",
    # word characters of other scripts, digits and numerals
    "$é", "$éa", "$é.ñ", "$用户.编号", "$١٢", "$x²", "$ⅫⅪ", "$aⅫ.b",
    # not word characters: a combining mark, a dash, a no-break space, a full stop
    "$a\u0300b", "$ab\u0300", "$a\u2013b", "$ab\u00a0cd", "$ab\u3002cd", "$a.\u0300",
]


@pytest.mark.parametrize("text", TRICKY_TEXTS)
def test_variables_are_what_the_regular_expression_finds(plain, text):
    sql, params = plain.normalize_sql(text, Everything())
    assert sql == expected_text(text)
    assert list(params) == list(expected_params(text))


def test_variables_match_the_regular_expression_on_random_texts(plain):
    alphabet = "$$$..ab_1 é٣²Ⅻ\u0300-"
    rng = random.Random(20261214)
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 14)))
        sql, params = plain.normalize_sql(text, Everything())
        assert (sql, list(params)) == (expected_text(text), list(expected_params(text))), text


# ---- normalize_sql: values ----------------------------------------------------

class NoGet:
    """A truthy context value without `get`."""


NO_GET = NoGet()


class FailingGet:
    def __init__(self, error):
        self.error = error

    def get(self, prop):
        raise self.error


USER = Dict(id=7, orgId="org1", level=0, name="")
WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9)


@pytest.mark.parametrize("text, ctx, sql, params", [
    ("o.uid = $user.id", {"user": USER}, "o.uid = :user_id", {"user_id": 7}),
    ("$user.id in ($user.id, $user.orgId)", {"user": USER},
     ":user_id in (:user_id, :user_orgId)", {"user_id": 7, "user_orgId": "org1"}),
    ("o.owner = $user", {"user": USER}, "o.owner = :user", {"user": USER}),
    # a missing or empty context value leaves the variable as written
    ("o.org = $org.id", {"user": USER}, "o.org = $org.id", {}),
    ("o.org = $org.id", {"org": None}, "o.org = $org.id", {}),
    ("o.org = $org.id", {"org": ""}, "o.org = $org.id", {}),
    ("o.org = $org.id", {"org": {}}, "o.org = $org.id", {}),
    ("o.n = $num", {"num": 0}, "o.n = $num", {}),
    # values that are not text are bound as they are
    ("o.n = $num", {"num": 7}, "o.n = :num", {"num": 7}),
    ("o.x = $amount", {"amount": decimal.Decimal("1.50")}, "o.x = :amount",
     {"amount": decimal.Decimal("1.50")}),
    ("o.t < $now", {"now": WHEN}, "o.t < :now", {"now": WHEN}),
    ("o.id in $ids", {"ids": [1, 2]}, "o.id in :ids", {"ids": [1, 2]}),
    # a property the value lacks is bound as None; a falsy property as it is
    ("o.d = $user.dept", {"user": USER}, "o.d = :user_dept", {"user_dept": None}),
    ("o.l = $user.level and o.n = $user.name", {"user": USER},
     "o.l = :user_level and o.n = :user_name", {"user_level": 0, "user_name": ""}),
    # a value whose property cannot be read leaves the variable as written
    ("o.p = $key.prop", {"key": 5}, "o.p = $key.prop", {}),
    ("o.p = $key.prop", {"key": NO_GET}, "o.p = $key.prop", {}),
    ("o.p = $key.prop", {"key": FailingGet(RuntimeError("down"))}, "o.p = $key.prop", {}),
    ("o.p = $key.prop", {"key": FailingGet(LookupError("no"))}, "o.p = $key.prop", {}),
    ("o.p = $key.prop or o.q = $key", {"key": NO_GET}, "o.p = $key.prop or o.q = :key",
     {"key": NO_GET}),
    # each variable is replaced where it stands
    ("$user = 1 or $user.id = 2", {"user": USER}, ":user = 1 or :user_id = 2",
     {"user": USER, "user_id": 7}),
    ("$org and $orgs", {"org": "a"}, ":org and $orgs", {"org": "a"}),
    ("$org.id and $org", {"org": Dict(id=3)}, ":org_id and :org", {"org_id": 3, "org": {"id": 3}}),
    ("$user.id = $user_id", {"user": USER, "user_id": 7}, ":user_id = :user_id",
     {"user_id": 7}),
])
def test_context_values(plain, text, ctx, sql, params):
    got_sql, got_params = plain.normalize_sql(text, ctx)
    assert got_sql == sql
    assert got_params == params


def test_a_text_without_variables_needs_no_context(plain):
    assert plain.normalize_sql("a.x = 1 and b = '$'", None) == ("a.x = 1 and b = '$'", {})


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_only_ordinary_errors_of_a_property_read_are_swallowed(plain, error):
    with pytest.raises(error):
        plain.normalize_sql("o.p = $key.prop", {"key": FailingGet(error())})


@pytest.mark.parametrize("text, ctx", [
    ("$user.id = $user_id", {"user": USER, "user_id": 8}),
    ("$user_id = $user.id", {"user": USER, "user_id": "7"}),
    ("$user.dept = $user_dept", {"user": USER, "user_dept": "S"}),
])
def test_two_variables_with_one_parameter_name_and_two_values_are_refused(plain, text, ctx):
    with pytest.raises(ValueError, match="'user_(id|dept)'"):
        plain.normalize_sql(text, ctx)


@pytest.mark.parametrize("sql", [None, b"$user.id", 5])
def test_sql_that_is_not_text_is_refused(plain, sql):
    with pytest.raises(TypeError, match="str"):
        plain.normalize_sql(sql, {"user": USER})


@pytest.mark.parametrize("text, ctx, escaped", [
    ("o.uid = $user.id", {"user": USER}, "<o.uid = :user_id>"),
    ("o.uid = 1", None, "<o.uid = 1>"),
])
def test_force_escape_sql_applies_escape_sql_once_to_the_result(plain, text, ctx, escaped):
    calls = []
    handle = plain.db
    handle.force_escape_sql = 1
    handle.escape_sql = lambda sql: calls.append(sql) or "<" + sql + ">"
    assert plain.normalize_sql(text, ctx)[0] == escaped
    assert len(calls) == 1
    handle.force_escape_sql = 0
    assert plain.normalize_sql(text, ctx)[0] == escaped[1:-1]
    assert len(calls) == 1


# ---- values that look like SQL --------------------------------------------------

@pytest.mark.parametrize("org, expected", [
    ("org1", [1, 3]),
    ("org1' or '1'='1", []),
    ("org1 or 1=1", []),
    ("'); delete from orders; --", []),
    ("$user.orgId", []),
    (":user_orgId", []),
])
def test_values_that_look_like_sql_are_only_bound(tessaly, sample, org, expected):
    before = table_snapshot(sample.db)
    user = Dict(id=sample.bob.id, orgId=org)
    conds, params, joins = tessaly.build_acl_cond_sql({"user": user}, "orders")
    assert conds == ["o.orgId = :user_orgId"]
    assert params == {"user_orgId": org}
    assert order_ids(sample.db, conds, params, joins) == expected
    assert table_snapshot(sample.db) == before
