"""Records keyed by byte strings and by MariaDB's UUID and INET6, written and
read with numbers as keys.

MariaDB compares a binary column with a number as numbers, so the id 0 would
find every key that does not begin with a digit ("c0ffee", "x1", almost every
uuid stored as BINARY(16)) and 7 would find "7abc"; UUID and INET6 columns
refuse to be compared with a number at all. A number meets these keys as the
text SQLite compares it as: it finds no record unless one is keyed by that
very text, and the answers are SQLite's, 404 (403 under a rule)."""

import uuid
import warnings

import pytest
import sqlalchemy as sa

import builders

MARIADB = pytest.mark.mariadb_only

# The keys of each kind of key column, the first two of org1, the others of
# org2 (carol's); every one but the inet6 ones reads as a number on MariaDB.
KEY_COLUMNS = {
    "varbinary(20)": [b"c0ffee", b"7abc", b"x1", b"zz"],
    "binary(16)": [uuid.UUID(int=n * 0x9E3779B97F4A7C15).bytes for n in (1, 2, 3, 4)],
    "uuid": [str(uuid.UUID(int=n * 0x9E3779B97F4A7C15)) for n in (1, 2, 3, 4)],
    "inet6": ["::1", "fe80::7", "2001:db8::", "::ffff:10.0.0.1"],
}


@pytest.fixture(params=[
    "varbinary(20)", pytest.param("binary(16)", marks=MARIADB),
    pytest.param("uuid", marks=MARIADB), pytest.param("inet6", marks=MARIADB),
])
def keyed(request, sample, carol):
    """Model "bin" over bins(id <key column> primary key, title, orgId), alias
    "b" (a BLOB key on SQLite): alice may do everything, carol the rows of
    org2. Gives (handle, the stored keys)."""
    db = sample.db
    column = request.param
    if db.dialect_name == "sqlite":
        md = sa.MetaData()
        sa.Table("bins", md, sa.Column("id", sa.LargeBinary, primary_key=True),
                 sa.Column("title", sa.String(20)), sa.Column("orgId", sa.String(10)))
        md.create_all(db.engine)
    else:
        db.execute("create table bins (id %s primary key, title varchar(20), "
                   "`orgId` varchar(10))" % column)
    with warnings.catch_warnings():
        # SQLAlchemy does not know MariaDB's UUID and INET6, and says so.
        warnings.simplefilter("ignore", sa.exc.SAWarning)
        db.reflect()
    keys = KEY_COLUMNS[column]
    db.add_many("bins", [{"id": key, "title": "t", "orgId": "org1" if n < 2 else "org2"}
                         for n, key in enumerate(keys)])
    builders.add_column_model(db, "bin", "bins", ("id", "title", "orgId"), alias="b",
                              displayName="Bins")
    builders.grant_funcs(db, sample.roles["manager"], "bin", "model", builders.ALL_OPS)
    builders.grant_funcs(db, sample.roles["regional"], "bin", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], "bins", cond="b.orgId = $user.orgId")
    yield db, keys
    # The next test's schema reset would reflect it, and warn of its type.
    db.execute("drop table bins")


def stored(db):
    return sorted((bytes(r["id"]) if not isinstance(r["id"], str) else r["id"], r["title"])
                  for r in db.query("select id, title from bins"))


# (operation, argument): every one finds no record.
BY_NUMBERS = [
    ("delete", 0), ("delete", 0.0), ("delete", False), ("delete", 7), ("delete", float("nan")),
    ("update", {"id": 0, "title": "W"}), ("update", {"id": 0.0, "title": "W"}),
    ("update", {"id": 7, "title": "W"}),
    ("update_many", [{"id": 0, "title": "W"}]), ("update_many", [{"id": 7, "title": "W"}]),
]


@pytest.mark.parametrize("user", ["alice", "carol"])
@pytest.mark.parametrize("operation, argument", BY_NUMBERS)
def test_a_number_writes_no_record_keyed_otherwise(tessaly, sample, carol, keyed, user,
                                                   operation, argument):
    db, _keys = keyed
    acting = sample.alice if user == "alice" else carol
    before = stored(db)
    body, status = getattr(tessaly, operation)(acting, "bin", argument)
    assert status == (403 if user == "carol" else 404), body
    assert stored(db) == before


@pytest.mark.parametrize("id", [0, 0.0, False, 7])
def test_a_number_reads_and_unlinks_no_record_keyed_otherwise(tessaly, sample, carol, keyed, id):
    db, _keys = keyed
    before = stored(db)
    for user in (sample.alice, carol):
        assert tessaly.query_one(user, "bin", id) == (None, 200)
        assert tessaly.relation_update(user, "bin", None, [{"id": id}])[1] == 200
    assert stored(db) == before


def test_records_are_written_by_their_own_keys(tessaly, sample, carol, keyed):
    db, keys = keyed
    first, second, third, fourth = keys
    assert tessaly.update(sample.alice, "bin", {"id": first, "title": "one"})[1] == 200
    assert tessaly.update_many(carol, "bin", [{"id": third, "title": "three"},
                                              {"id": fourth, "title": "four"}])[1] == 200
    assert tessaly.update(carol, "bin", {"id": second, "title": "x"})[1] == 403
    row, status = tessaly.query_one(carol, "bin", third)
    assert status == 200 and row["title"] == "three"
    assert tessaly.delete(carol, "bin", fourth)[1] == 200
    assert tessaly.delete(carol, "bin", first)[1] == 403
    assert sorted(title for _key, title in stored(db)) == ["one", "t", "three"]


@MARIADB
def test_texts_and_numbers_meet_a_binary_key_as_its_bytes(tessaly, sample, carol):
    """A text key is the bytes of its UTF-8 text, a number the bytes of the
    text SQLite writes for it: "0" finds the record b"0", 0 and 0.0 only it."""
    db = sample.db
    db.execute("create table bins (id varbinary(20) primary key, title varchar(20), "
               "`orgId` varchar(10))")
    db.reflect()
    db.add_many("bins", [{"id": key, "title": "t", "orgId": "org2"}
                         for key in (b"c0ffee", b"0", b"7.0", "é".encode())])
    builders.add_column_model(db, "bin", "bins", ("id", "title", "orgId"), alias="b")
    builders.grant_funcs(db, sample.roles["regional"], "bin", "model", builders.ALL_OPS)
    builders.grant_data(db, sample.roles["regional"], "bins", cond="b.orgId = $user.orgId")
    assert tessaly.update(carol, "bin", {"id": "c0ffee", "title": "text"})[1] == 200
    assert tessaly.update_many(carol, "bin", [{"id": 0, "title": "zero"},
                                              {"id": "é", "title": "e"}])[1] == 200
    assert tessaly.update(carol, "bin", {"id": 7.0, "title": "seven"})[1] == 200
    assert stored(db) == [(b"0", "zero"), (b"7.0", "seven"), (b"c0ffee", "text"),
                          ("é".encode(), "e")]
    assert tessaly.delete(carol, "bin", 0.0)[1] == 403
    assert tessaly.delete(carol, "bin", 0)[1] == 200
    assert [key for key, _ in stored(db)] == [b"7.0", b"c0ffee", "é".encode()]
