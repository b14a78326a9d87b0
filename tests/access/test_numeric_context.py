"""Numbers from the request context under row-level conditions: the form they
are bound in on each database, and which rows they select on a real one.

MariaDB compares a text with a number as numbers ("org1" reads as 0); there
a number from the context is bound as its decimal text, which a text column
compares as text and a numeric column reads exactly, beyond 2**53 too."""

import datetime
import decimal
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql

import builders
from hostile_values import (DisguisedBytes, DisguisedDate, DisguisedDatetime, DisguisedDecimal,
                            DisguisedFloat, DisguisedFrozenset, DisguisedList, DisguisedSet,
                            DisguisedStr, DisguisedTime, DisguisedTimedelta, DisguisedTuple,
                            DisguisedUuid)
from velmora.db._tessaly import Tessaly
from velmora.db.db import Database, Dict

MARIADB = pytest.mark.mariadb_only
SAME = object()  # the value is bound as it is, the very object
NOTHING = object()  # bound as None on every database: it matches nothing
REFUSED = object()  # a TypeError where numbers are bound as text, bound as it is elsewhere


class Code(int):
    """An int whose str() is not its digits."""

    def __str__(self):
        return "code-%d" % self



# (context value, what MariaDB is given for it)
BOUND_FORMS = [
    (0, "0"), (False, "0"), (True, "1"), (0.0, "0"), (-0.0, "0"), (decimal.Decimal(0), "0"),
    (-5, "-5"), (2 ** 64 + 1, "18446744073709551617"), (Code(7), "7"),
    # a whole float as the digits of its exact value, any other as repr writes it
    (2.0 ** 60, "1152921504606846976"), (1e16, "10000000000000000"), (-1e20, "-100000000000000000000"),
    (1.5, "1.5"), (0.1, "0.1"), (-2.5, "-2.5"), (1e-07, "1e-07"),
    (decimal.Decimal("1.50"), "1.50"), (decimal.Decimal("-1E+2"), "-1E+2"),
    (decimal.Decimal("0.000000001"), "1E-9"),
    # IN lists: the driver's lists, tuples and sets, item by item
    ([1, "a", (2, False)], ["1", "a", ("2", "0")]), ((0.5,), ("0.5",)), ({0}, {"0"}),
    (frozenset({3}), frozenset({"3"})), (["a", None], SAME), ([], SAME),
    # subclasses by their numeric value or the text they hold, containers as their base
    (DisguisedList([0, "a"]), ["0", "a"]), (DisguisedList(["a"]), ["a"]),
    (DisguisedTuple((1,)), ("1",)), (DisguisedSet({"a"}), {"a"}),
    (DisguisedFrozenset({2}), frozenset({"2"})), (DisguisedFloat(2.5), "2.5"),
    (DisguisedDecimal("1.5"), "1.5"), (DisguisedStr("org2"), "org2"),
    ([DisguisedFloat(0.5), (DisguisedStr("x"),)], ["0.5", ("x",)]),
    # NaN and infinities, which no column holds, match nothing, alone or in a list
    (float("nan"), NOTHING), (float("-inf"), NOTHING), (DisguisedFloat("nan"), NOTHING),
    (decimal.Decimal("NaN"), NOTHING), (decimal.Decimal("-Infinity"), NOTHING),
    (DisguisedDecimal("Infinity"), NOTHING),
    ((DisguisedFloat("inf"), "a"), (None, "a")), ([decimal.Decimal("sNaN")], [None]),
    # what is no number stays as it is
    ("org1", SAME), ("0", SAME), (b"0", SAME), (bytearray(b"0"), SAME),
    (datetime.date(2024, 1, 2), SAME), (uuid.UUID(int=5), SAME),
    # dates, times, uuids and byte strings of subclasses as their plain values
    (DisguisedDate(2024, 1, 2), datetime.date(2024, 1, 2)),
    (DisguisedDatetime(2024, 1, 2, 3, 4, 5, 6, datetime.timezone.utc, fold=1),
     datetime.datetime(2024, 1, 2, 3, 4, 5, 6, datetime.timezone.utc, fold=1)),
    (DisguisedTime(3, 4, 5, 6), datetime.time(3, 4, 5, 6)),
    (DisguisedTimedelta(days=1, microseconds=2), datetime.timedelta(days=1, microseconds=2)),
    (DisguisedUuid(int=5), "00000000-0000-0000-0000-000000000005"),
    (DisguisedBytes(b"org2"), b"org2"), (memoryview(b"org2"), b"org2"),
    ((DisguisedDate(2024, 1, 2), 0), (datetime.date(2024, 1, 2), "0")),
    (frozenset({DisguisedUuid(int=5)}), frozenset({"00000000-0000-0000-0000-000000000005"})),
    # values of types neither database binds
    (Dict(id=1), REFUSED), ({"id": 1}, REFUSED), (sa, REFUSED), (object(), REFUSED),
    ([1, object()], REFUSED),
]


class EngineOnly:
    """A host's handle that names no dialect itself; its SQLAlchemy engine does."""

    force_escape_sql = False

    def __init__(self, engine):
        self.engine = engine


class Unnamed:
    """A handle that tells no dialect at all."""

    force_escape_sql = False
    engine = None


@pytest.fixture(scope="module")
def handles():
    """(handle, whether it binds numbers as text), without any connection."""
    made = [Database(url, reflect=False) for url in
            ("sqlite://", "mysql+pymysql://", "mariadb+pymysql://")]
    yield [(made[0], False), (made[1], True), (made[2], True),
           (EngineOnly(made[1].engine), True), (EngineOnly(made[0].engine), False),
           (Unnamed(), False)]
    for db in made:
        db.dispose()


@pytest.mark.parametrize("value, text", BOUND_FORMS)
def test_numbers_are_bound_as_their_decimal_text_where_texts_compare_as_numbers(handles, value,
                                                                              text):
    for handle, as_text in handles:
        t = Tessaly(handle)
        if text is REFUSED and as_text:
            with pytest.raises(TypeError, match="cannot be bound"):
                t.normalize_sql("l.v = $user.v", {"user": Dict(v=value)})
            continue
        sql, params = t.normalize_sql("l.v = $user.v", {"user": Dict(v=value)})
        assert sql == "l.v = :user_v"
        bound = params["user_v"]
        if text is NOTHING:
            assert bound is None, handle
        elif text in (SAME, REFUSED) or not as_text:
            assert bound is value, handle
        else:
            assert (type(bound), bound) == (type(text), text), handle


def test_conflicts_are_judged_on_the_values_as_given(handles):
    # 7 and "7" are bound alike on MariaDB, yet remain two values for one name.
    for handle, _ in handles:
        with pytest.raises(ValueError, match="'user_id'"):
            Tessaly(handle).normalize_sql("$user.id = $user_id",
                                          {"user": Dict(id=7), "user_id": "7"})


def test_a_value_nested_without_end_is_refused_cleanly(handles):
    nested = []
    nested.append(nested)
    for handle, as_text in handles:
        t = Tessaly(handle)
        if as_text:
            with pytest.raises(RecursionError):
                t.normalize_sql("l.v in $user.v", {"user": Dict(v=nested)})
        else:
            assert t.normalize_sql("l.v in $user.v", {"user": Dict(v=nested)})[1] == {
                "user_v": nested}


# ---- rows selected on the database under test --------------------------------------

TOO_BIG = 2 ** 64 - 1
LEDGER = [  # ownerId, code, flag, rate, share, big, level
    (2 ** 53, "org1", True, 1.5, "1.50", TOO_BIG, TOO_BIG),
    (2 ** 53 + 1, "0", False, 0.1, "-3.25", 2 ** 63, -(2 ** 62 + 1)),
    (2 ** 63 - 1, "5-north", True, 1e16, "0.00", 0, 10 ** 29),
    (-(2 ** 63), "5", False, -2.5, "99.99", 2 ** 53 + 1, 2 ** 53 + 1),
]
COLUMNS = {
    "ownerId": sa.BigInteger(), "code": sa.String(20), "flag": sa.Boolean(),
    "rate": sa.Float().with_variant(mysql.DOUBLE(), "mysql"), "share": sa.Numeric(12, 2),
    # beyond the 64-bit integers that SQLite stores: MariaDB only
    "big": sa.BigInteger().with_variant(mysql.BIGINT(unsigned=True), "mysql"),
    "level": sa.Numeric(30, 0),
}
# One role, and one user, per rule.
RULES = {
    "owner": "l.ownerId = $user.v", "owner at most": "l.ownerId <= $user.v",
    "owner in": "l.ownerId in $user.v", "code": "l.code = $user.v", "code in": "l.code in $user.v",
    "flag": "l.flag = $user.v", "rate": "l.rate = $user.v", "share": "l.share = $user.v",
    "big": "l.big = $user.v", "level": "l.level = $user.v",
}
FIRST_USER = 100


@pytest.fixture(scope="module")
def ledger(module_db):
    """Model "ledger" over ledgers (alias "l", the rows of LEDGER as ids 1 to
    4), queried by one user per rule of RULES under that rule alone."""
    db = module_db
    builders.create_table(db, "ledgers", COLUMNS)
    wide = db.dialect_name != "sqlite"
    db.add_many("ledgers", [dict(zip(COLUMNS, row[:5] + (row[5:] if wide else (None, None))))
                            for row in LEDGER])
    builders.add_model(db, "ledger", "ledgers", alias="l")
    for name in ("id",) + tuple(COLUMNS):
        builders.add_prop(db, "ledger", name, "ledgers", name)
    for uid, (rule, cond) in enumerate(RULES.items(), FIRST_USER):
        role = builders.add_role(db, rule)
        builders.add_user_role(db, uid, role)
        builders.grant_funcs(db, role, "ledger", "model", ["queryEnabled"])
        for name in ("ledger", "ledgers"):  # searches, and reads by id
            builders.grant_data(db, role, name, cond=cond)
    return db


def user_of(rule, value):
    return Dict(id=FIRST_USER + list(RULES).index(rule), v=value)


ROWS_SELECTED = [
    # integers beyond 2**53 on a BIGINT column
    ("owner", 2 ** 53 + 1, [2]), ("owner", 2 ** 53, [1]), ("owner", 2 ** 63 - 1, [3]),
    ("owner", -(2 ** 63), [4]), ("owner", 2.0 ** 53, [1]), ("owner at most", 2 ** 53, [1, 4]),
    pytest.param("owner", 2 ** 63, [], marks=MARIADB),
    pytest.param("owner in", (2 ** 53 + 1, 2 ** 63 - 1), [2, 3], marks=MARIADB),
    # numbers on a text column: "org1" and "5-north" are not 0 and 5
    ("code", 0, [2]), ("code", False, [2]), ("code", 5, [4]), ("code", "0", [2]),
    pytest.param("code", 0.0, [2], marks=MARIADB), pytest.param("code", 5.0, [4], marks=MARIADB),
    pytest.param("code", decimal.Decimal(0), [2], marks=MARIADB),
    pytest.param("code", -0.0, [2], marks=MARIADB),
    pytest.param("code in", [0, 5, True], [2, 4], marks=MARIADB),
    # subclasses whose str() names "org1" select by what they hold; NaN and
    # infinities select nothing
    ("code", DisguisedStr("5"), [4]), ("code", DisguisedFloat("nan"), []),
    ("code", DisguisedDecimal("Infinity"), []), ("owner", DisguisedFloat("-inf"), []),
    pytest.param("code", DisguisedFloat(5.0), [4], marks=MARIADB),
    pytest.param("code", DisguisedDecimal(0), [2], marks=MARIADB),
    pytest.param("code", DisguisedList(["5"]), [4], marks=MARIADB),
    pytest.param("code in", DisguisedTuple(("0", DisguisedFloat("nan"))), [2], marks=MARIADB),
    # booleans on a boolean column, floats on a double one
    ("flag", True, [1, 3]), ("flag", False, [2, 4]), ("flag", 1, [1, 3]),
    ("rate", 1.5, [1]), ("rate", 0.1, [2]), ("rate", 1e16, [3]), ("rate", -2.5, [4]),
    ("share", 1.5, [1]), ("share", 0, [3]),
    pytest.param("share", decimal.Decimal("1.5"), [1], marks=MARIADB),
    pytest.param("share", decimal.Decimal("-3.25"), [2], marks=MARIADB),
    pytest.param("share", decimal.Decimal("1.500000000000000000000001"), [], marks=MARIADB),
    # an unsigned BIGINT and a DECIMAL(30,0) beyond the 64-bit integers
    pytest.param("big", TOO_BIG, [1], marks=MARIADB), pytest.param("big", 2 ** 63, [2], marks=MARIADB),
    pytest.param("big", 2 ** 64, [], marks=MARIADB), pytest.param("big", -1, [], marks=MARIADB),
    pytest.param("big", 2 ** 53, [], marks=MARIADB),
    pytest.param("level", TOO_BIG, [1], marks=MARIADB),
    pytest.param("level", -(2 ** 62 + 1), [2], marks=MARIADB),
    pytest.param("level", 10 ** 29 + 1, [], marks=MARIADB),
    pytest.param("level", decimal.Decimal(2 ** 53 + 1), [4], marks=MARIADB),
    pytest.param("level", 2 ** 53, [], marks=MARIADB),
]


@pytest.mark.parametrize("rule, value, expected", ROWS_SELECTED)
def test_a_number_selects_exactly_its_rows(ledger, rule, value, expected):
    t = Tessaly(ledger)
    page, status = t.search(user_of(rule, value), "ledger", {"limit": 10})
    assert status == 200
    assert sorted(row["id"] for row in page.data) == expected
    # A read by id under the same rule finds the same rows.
    found = [id for id in range(1, len(LEDGER) + 1)
             if t.query_one(user_of(rule, value), "ledger", id)[0]]
    assert found == expected
