"""Records keyed by integers, written and read with texts and non-finite
numbers as keys.

MariaDB reads a text compared with a numeric column as the number it begins
with, so "1abc" would find the order 1, and refuses NaN and infinities
outright. A key meets a numeric column as SQLite compares it: a text as the
number it spells out, whitespace around it allowed, and a text that spells
out none, like a NaN or an infinity, finds no record. Both databases give
the same answers."""

import pytest

NAN, INF = float("nan"), float("inf")


def orders(db):
    return [dict(r) for r in db.query("select * from orders order by id")]


# Orders 1 and 3 are of org1 (alice's), 2 and 4 of org2 (carol's).
# (user, operation, argument, status, the order changed or deleted)
BY_KEY = [
    ("alice", "delete", "1abc", 404, None), ("carol", "delete", "4abc", 403, None),
    ("alice", "delete", "0x1", 404, None), ("alice", "delete", "", 404, None),
    ("alice", "delete", NAN, 404, None), ("carol", "delete", -INF, 403, None),
    ("alice", "update", {"id": "1abc", "note": "x"}, 404, None),
    ("carol", "update", {"id": "4abc", "note": "x"}, 403, None),
    ("alice", "update", {"id": INF, "note": "x"}, 404, None),
    ("carol", "update", {"id": NAN, "note": "x"}, 403, None),
    ("alice", "update_many", [{"id": "1abc", "note": "x"}], 404, None),
    ("carol", "update_many", [{"id": 2, "note": "x"}, {"id": "4abc", "note": "x"}], 403, None),
    ("alice", "update_many", [{"id": NAN, "note": "x"}], 404, None),
    ("carol", "update_many", [{"id": INF, "note": "x"}], 403, None),
    # texts SQLite reads as the number 1 (or 4) are that record's key
    ("alice", "delete", " 1", 200, 1), ("alice", "delete", "1.0", 200, 1),
    ("carol", "delete", "4e0", 200, 4), ("carol", "delete", "+4", 200, 4),
    ("alice", "update", {"id": "1e0", "note": "x"}, 200, 1),
    ("carol", "update", {"id": " 4 ", "note": "x"}, 200, 4),
]


@pytest.mark.parametrize("user, operation, argument, status, changed", BY_KEY)
def test_a_key_finds_the_record_of_the_number_it_spells_out(tessaly, sample, carol, user,
                                                            operation, argument, status,
                                                            changed):
    db = sample.db
    acting = sample.alice if user == "alice" else carol
    before = orders(db)
    body, answered = getattr(tessaly, operation)(acting, "order", argument)
    assert answered == status, body
    after = orders(db)
    assert [row["id"] for row in before if row not in after] == ([changed] if changed else [])


@pytest.mark.parametrize("id, found", [("1abc", None), ("1.0", 1), (" 1", 1), ("1e0", 1),
                                       ("0x1", None), (NAN, None), (-INF, None)])
def test_a_key_reads_the_record_of_the_number_it_spells_out(tessaly, sample, id, found):
    row, status = tessaly.query_one(sample.alice, "order", id)
    assert status == 200 and (row["id"] if row else None) == found
