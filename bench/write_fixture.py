"""The benchmark's write model, added to the database of fixture.build or
set up on the MariaDB server of `make bench`, and the database of the
sequence figure.

Model "entry" over entries(id, code, uid, amount, status, note, orgId,
createdBy, createdAt, updatedBy, updatedAt), alias "e": uid generated as a
uuid, status defaulted to "open", orgId, createdBy and createdAt filled on
create, updatedBy and updatedAt on update. The benchmark user's role "sales"
may create and update entries, on the table "entries" only those of the
user's organisation. The table starts with 2,000 entries, half of them the
user's.
"""

import os

import builders  # noqa: F401  (fixture puts tests/ on sys.path)
import fixture  # noqa: F401
from velmora.db.db import Database
from velmora.db.schema import create_system_tables, drop_all_tables

ENTRY = "entry"
SEQUENCE = "bench_no"


def add_entry_model(fx):
    """The write model and its entries in the database of fixture.build."""
    _entries(fx.db, fx.user)


def entry_database(user):
    """A handle over the MariaDB server that TESSALY_TEST_DB names (set by
    tools/with-mariadb.sh) holding the system tables, the role "sales" of
    ``user`` and the write model with its entries, or None when no server
    is named."""
    db = _mariadb()
    if db is None:
        return None
    sales = builders.add_role(db, "sales")
    builders.add_user_role(db, user.id, sales)
    _entries(db, user)
    return db


def _entries(db, user):
    builders.create_table(db, "entries", {
        "code": "str", "uid": "str", "amount": "float", "status": "str", "note": "str",
        "orgId": "str", "createdBy": "int", "createdAt": "datetime", "updatedBy": "int",
        "updatedAt": "datetime",
    })
    builders.add_model(db, ENTRY, "entries", alias="e", displayName="Entries")
    p = builders.add_prop
    p(db, ENTRY, "id", "entries", "id")
    p(db, ENTRY, "code", "entries", "code")
    p(db, ENTRY, "uid", "entries", "uid", autoGen="uuid")
    p(db, ENTRY, "amount", "entries", "amount")
    p(db, ENTRY, "status", "entries", "status", defaultValue="open")
    p(db, ENTRY, "note", "entries", "note")
    p(db, ENTRY, "orgId", "entries", "orgId", createOrgEnabled=1)
    p(db, ENTRY, "createdBy", "entries", "createdBy", createUserEnabled=1)
    p(db, ENTRY, "createdAt", "entries", "createdAt", createTimeEnabled=1)
    p(db, ENTRY, "updatedBy", "entries", "updatedBy", updateUserEnabled=1)
    p(db, ENTRY, "updatedAt", "entries", "updatedAt", updateTimeEnabled=1)
    sales = db.query_one("select id from _role where name = 'sales'")["id"]
    builders.grant_funcs(db, sales, ENTRY, "model", ["createEnabled", "updateEnabled"])
    builders.grant_data(db, sales, "entries", cond="e.orgId = $user.orgId",
                        name="own organisation (entries)")
    db.add_many("entries", [{"code": "S%04d" % i, "amount": i, "status": "open",
                             "orgId": user.orgId if i % 2 else "org1"}
                            for i in range(2000)])
    db.reflect()


def entry_rows(n):
    """Rows to create: what a form sends."""
    return [{"code": "E%04d" % i, "amount": i * 1.5, "note": "entry %d" % i} for i in range(n)]


def sequence_database():
    """A handle over the MariaDB server that TESSALY_TEST_DB names (set by
    tools/with-mariadb.sh) holding the system tables and one sequence, or
    None when no server is named."""
    db = _mariadb()
    if db is not None:
        builders.add_seq(db, SEQUENCE, digits=8, prefix="B")
    return db


def _mariadb():
    """A handle over the MariaDB server that TESSALY_TEST_DB names, emptied
    and holding the system tables; None when no server is named."""
    url = os.environ.get("TESSALY_TEST_DB", "")
    if not url.startswith("mysql"):
        return None
    db = Database(url, reflect=False)
    drop_all_tables(db)
    create_system_tables(db)
    return db
