"""Models and readers shared by the write tests."""

import builders
from velmora.db.db import Session


def build_tickets(db, manager_role):
    """Model "ticket" over tickets, alias "tk"; the manager role holds every
    operation on it. Properties (name -> column when they differ):

      id; code (sequence "ticket_no": "T-", the year, 3 digits); uid (uuid);
      stamp (timestamp); title (required, own message); body (required);
      status (default "open"); creator -> created_by (creator; the property
      names its table by the alias); org -> org_id (organisation);
      createdAt -> created_at (creation time); updater -> updated_by
      (updater); updatedAt -> updated_at (update time); note -> remark (no
      flag); priority -> prio (default "normal"); extra -> x_col (default "d",
      a table other than the main one); ref (autoGen "UUID", required: no
      sequence has that name); owner (creator and creation time); ownerOrg ->
      owner_org (organisation and creation time); touched (updater and update
      time).
    """
    builders.create_table(db, "tickets", {
        "code": "str", "uid": "str", "stamp": "str", "title": "str", "body": "text",
        "status": "str", "created_by": "int", "org_id": "str", "created_at": "datetime",
        "updated_by": "int", "updated_at": "datetime", "remark": "str", "prio": "str",
        "ref": "str", "owner": "str", "owner_org": "str", "touched": "datetime",
    })
    builders.add_model(db, "ticket", "tickets", alias="tk", displayName="Tickets")

    def prop(name, column=None, table="tickets", **flags):
        builders.add_prop(db, "ticket", name, table, column or name, **flags)

    prop("id")
    prop("code", autoGen="ticket_no")
    prop("uid", autoGen="uuid")
    prop("stamp", autoGen="timestamp")
    prop("title", validateEnabled=1, validateFailureMsg="标题不能为空")
    prop("body", validateEnabled=1)
    prop("status", defaultValue="open")
    prop("creator", "created_by", table="tk", createUserEnabled=1)
    prop("org", "org_id", createOrgEnabled=1)
    prop("createdAt", "created_at", createTimeEnabled=1)
    prop("updater", "updated_by", updateUserEnabled=1)
    prop("updatedAt", "updated_at", updateTimeEnabled=1)
    prop("note", "remark")
    prop("priority", "prio", defaultValue="normal")
    prop("extra", "x_col", table="others", defaultValue="d")
    prop("ref", autoGen="UUID", validateEnabled=1)
    prop("owner", createUserEnabled=1, createTimeEnabled=1)
    prop("ownerOrg", "owner_org", createOrgEnabled=1, createTimeEnabled=1)
    prop("touched", updateUserEnabled=1, updateTimeEnabled=1)
    builders.add_seq(db, "ticket_no", digits=3, timeFormat="%Y", prefix="T-")
    builders.grant_funcs(db, manager_role, "ticket", "model", builders.ALL_OPS)
    db.reflect()


def stored(db, table, id):
    return db.query_one("select * from %s where id = :id" % db.escape(table), id=id)


def counters(db):
    """(seqId, orgId, value) of every sequence counter row."""
    return sorted(((r["seqId"], r["orgId"], r["value"])
                   for r in db.query("select * from _seq_value")),
                  key=lambda c: (c[0], str(c[1])))


class RecordingSession(Session):
    """A session of the handle that keeps the statements of its query_one."""

    __slots__ = ("statements",)

    def __init__(self, session):
        super().__init__(session._db, session._conn)
        self.statements = []

    def query_one(self, sql, /, session=None, **params):
        self.statements.append((sql, params))
        return super().query_one(sql, session=session, **params)
