"""The records that create, update and delete answer show nothing of the
properties hidden from the acting user, while those properties may still be
written."""

import collections.abc

import pytest

import builders
from velmora.db.db import Dict
from write_support import stored

DORA = Dict(id=5, orgId="org2", name="dora")


@pytest.fixture
def veiled(sample, tickets):
    """Dora holds every operation on "ticket", whose properties title (its own
    column), note (column remark), priority (column prio), extra (column
    x_col of another table) and org (column org_id) are hidden from her; the
    property level, which she sees, maps to prio as well, and the property
    label, which she sees too, is a column of another table named remark."""
    db = sample.db
    builders.add_prop(db, tickets, "level", "tickets", "prio")
    builders.add_prop(db, tickets, "remark", "others", "remark")
    role = builders.add_role(db, "veiled")
    builders.add_user_role(db, DORA.id, role)
    builders.grant_funcs(db, role, tickets, "model", builders.ALL_OPS)
    for name in ("title", "note", "priority", "extra", "org"):
        builders.hide_prop(db, role, tickets, name)
    return tickets


HIDDEN = {"title", "note", "remark", "priority", "extra", "org", "org_id"}


def test_replies_leave_out_hidden_properties(tessaly, sample, veiled):
    db = sample.db
    row, status = tessaly.create(DORA, veiled, {"body": "b", "title": "t", "remark": "r",
                                                "note": "n"})
    assert status == 200 and not HIDDEN & set(row), row
    # A column that a property she sees maps to stays.
    assert row["prio"] is None and row["body"] == "b"
    # Hidden properties are written as given: by their column.
    kept = stored(db, "tickets", row["id"])
    assert (kept["title"], kept["remark"], kept["org_id"]) == ("t", "r", "org2")

    id = row["id"]
    for data in ({"id": id}, {"id": id, "title": "u", "note": "m", "level": "high"}):
        row, status = tessaly.update(DORA, veiled, data)
        assert status == 200 and not HIDDEN & set(row), row
    assert row["prio"] == "high" and row["level"] == "high"
    assert stored(db, "tickets", id)["title"] == "u"

    row, status = tessaly.delete(DORA, veiled, id)
    assert status == 200 and row["id"] == id and not HIDDEN & set(row), row
    assert row["prio"] == "high"


def test_replies_to_a_user_who_sees_everything_are_whole(tessaly, sample, veiled):
    row, status = tessaly.create(sample.alice, veiled, {"title": "t", "body": "b",
                                                        "remark": "r"})
    assert status == 200 and {"title", "remark", "prio", "org_id"} <= set(row)
    row, status = tessaly.update(sample.alice, veiled, {"id": row["id"], "note": "n"})
    assert status == 200 and row["note"] == row["remark"] == "n"
    assert tessaly.delete(sample.alice, veiled, row["id"])[0]["title"] == "t"


class Record(collections.abc.MutableMapping):
    """A stored row that is an attribute dictionary without being a dict."""

    def __init__(self, row):
        self.__dict__["_items"] = dict(row)

    def __getattr__(self, name):
        try:
            return self._items[name]
        except KeyError:
            raise AttributeError(name) from None

    def __getitem__(self, key):
        return self._items[key]

    def __setitem__(self, key, value):
        self._items[key] = value

    def __delitem__(self, key):
        del self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def test_a_stored_row_that_is_no_dict_is_filtered_too(tessaly, sample, veiled, monkeypatch):
    db = sample.db
    add = db.add
    monkeypatch.setattr(db, "add", lambda table, row, session=None:
                        Record(add(table, row, session=session)))
    row, status = tessaly.create(DORA, veiled, {"body": "b", "title": "t", "note": "n"})
    assert status == 200 and isinstance(row, Record)
    assert not HIDDEN & set(row) and row["body"] == "b", dict(row)
