"""Entity completion for create and update, on the "ticket" model (see
write_support.build_tickets)."""

import datetime
import re

import pytest

import builders
from velmora.db._tessaly import Tessaly
from write_support import counters

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
YEAR = str(datetime.date.today().year)


@pytest.fixture
def info(tessaly, tickets, sample):
    return tessaly.model_info(tickets, sample.alice)


def complete(tessaly, sample, info, data):
    errors = tessaly.normalize_create_entity(sample.alice, data, info)
    return data, errors


def test_create_fills_every_kind_of_value(tessaly, sample, info):
    before = datetime.datetime.now()
    data, errors = complete(tessaly, sample, info, {"title": "t", "body": "b"})
    after = datetime.datetime.now()
    assert errors == {}
    assert data["code"] == "T-%s001" % YEAR
    assert UUID4.match(data["uid"])
    assert re.fullmatch(r"\d{14}", data["stamp"])
    assert data["status"] == "open" and data["priority"] == data["prio"] == "normal"
    # Audit values go under the column too when it differs from the name,
    # also for a property that names the main table by the model's alias.
    assert data["creator"] == data["created_by"] == 1
    assert data["org"] == data["org_id"] == "org1"
    assert before <= data["createdAt"] <= after and data["created_at"] == data["createdAt"]
    # The first create flag in the order user, organisation, time wins.
    assert data["owner"] == 1 and data["ownerOrg"] == data["owner_org"] == "org1"
    # A property of another table keeps its default under its name only.
    assert data["extra"] == "d" and "x_col" not in data
    # An autoGen that is not exactly "uuid" or "timestamp" names a sequence;
    # none has that name, so the key holds None and passes the required test.
    assert "ref" in data and data["ref"] is None
    assert not {"updater", "updated_by", "updatedAt", "updated_at", "touched"} & set(data)


def test_audit_values_come_from_the_user_never_the_request(tessaly, sample, info):
    data, _ = complete(tessaly, sample, info, {
        "title": "t", "body": "b", "creator": 99, "created_by": 98, "org": "org2",
        "org_id": "org2", "createdAt": "2001-01-01", "created_at": "2001-01-01",
        "owner": 7, "ownerOrg": "org9"})
    assert data["creator"] == data["created_by"] == 1
    assert data["org"] == data["org_id"] == "org1"
    assert isinstance(data["createdAt"], datetime.datetime)
    assert data["created_at"] == data["createdAt"]
    assert data["owner"] == 1 and data["ownerOrg"] == data["owner_org"] == "org1"


@pytest.mark.parametrize("given, expected", [
    ({"note": "a"}, {"note": "a", "remark": "a"}),
    ({"note": "a", "remark": ""}, {"note": "a", "remark": "a"}),
    ({"note": "a", "remark": None}, {"note": "a", "remark": "a"}),
    ({"note": "a", "remark": "b"}, {"note": "a", "remark": "b"}),
    ({"note": None}, {"note": None}),
    ({"note": ""}, {"note": "", "remark": ""}),
    ({"remark": "b"}, {"remark": "b"}),
])
@pytest.mark.parametrize("operation", ["normalize_create_entity", "normalize_update_entity"])
def test_value_under_the_name_goes_to_an_empty_column(tessaly, sample, info, operation,
                                                       given, expected):
    data = dict(given)
    getattr(tessaly, operation)(sample.alice, data, info)
    assert {k: data[k] for k in ("note", "remark") if k in data} == expected


@pytest.mark.parametrize("given, expected", [
    # Present keys block the default, empty or not; the column is filled only
    # when it is empty.
    ({"status": ""}, {"status": "", "priority": "normal", "prio": "normal"}),
    ({"status": None}, {"status": None, "priority": "normal", "prio": "normal"}),
    ({"prio": "high"}, {"status": "open", "priority": "normal", "prio": "high"}),
    ({"priority": "low"}, {"status": "open", "priority": "low", "prio": "low"}),
    ({"priority": None}, {"status": "open", "priority": None}),
])
def test_defaults_fill_absent_keys_only(tessaly, sample, info, given, expected):
    data, _ = complete(tessaly, sample, info, dict(given, title="t", body="b"))
    assert {k: data[k] for k in ("status", "priority", "prio") if k in data} == expected


@pytest.mark.parametrize("given", [{}, {"code": None}, {"code": ""}, {"code": "X-1"}])
def test_a_sequence_number_is_always_drawn(tessaly, sample, info, given):
    """The number is the system's: a number the request brings is replaced."""
    data, _ = complete(tessaly, sample, info, dict(given, title="t", body="b"))
    assert data["code"] == "T-%s001" % YEAR
    assert [value for _, _, value in counters(sample.db)] == [1]


@pytest.mark.parametrize("key, given, kept", [
    ("uid", "my-uid", True), ("uid", "", False), ("uid", None, False),
    ("stamp", "20000101000000", True), ("stamp", "", False),
    # A sequence that does not exist draws nothing and takes nothing away.
    ("ref", "R-1", True),
])
def test_other_generated_values_fill_empty_values_only(tessaly, sample, info, key, given, kept):
    data, _ = complete(tessaly, sample, info, {"title": "t", "body": "b", key: given})
    assert (data[key] == given) == kept and data[key] is not None


@pytest.mark.parametrize("given, errors", [
    ({}, {"title": "标题不能为空", "body": "body is required"}),
    ({"title": "t"}, {"body": "body is required"}),
    ({"title": None, "body": ""}, {}),
])
def test_required_properties(tessaly, sample, info, given, errors):
    data, found = complete(tessaly, sample, info, dict(given))
    assert found == errors and list(found) == list(errors)
    # Completion does not stop at a missing value.
    assert data["code"].startswith("T-") and data["org"] == "org1"


def test_properties_hidden_from_the_user_are_left_alone(tessaly, sample, tickets):
    builders.hide_prop(sample.db, sample.roles["clerk"], tickets, "body")
    builders.hide_prop(sample.db, sample.roles["clerk"], tickets, "status")
    info = tessaly.model_info(tickets, sample.bob)
    data = {"title": "t"}
    assert tessaly.normalize_create_entity(sample.bob, data, info) == {}
    assert "body" not in data and "status" not in data and data["org"] == "org2"


def test_create_list_completes_every_row(tessaly, sample, info):
    rows = [{"title": "a", "body": "b"}, {"title": "c"}, {"title": "d", "body": "e"}]
    assert tessaly.normalize_create_entity_list(sample.alice, rows, info) == [
        {"body": "body is required"}]
    assert [r["code"][-3:] for r in rows] == ["001", "002", "003"]
    many = [{} for _ in range(300)]
    tessaly.normalize_create_entity_list(sample.alice, many, info)
    assert len({r["uid"] for r in many}) == 300 and all(UUID4.match(r["uid"]) for r in many)
    single = {"title": "x"}
    assert tessaly.normalize_create_entity_list(sample.alice, single, info) == [
        {"body": "body is required"}]
    assert single["status"] == "open"
    assert tessaly.normalize_create_entity_list(sample.alice, (), info) == []


def test_update_completion(tessaly, sample, info):
    before = datetime.datetime.now()
    data = {"updater": 99, "updated_by": 98, "updatedAt": "x", "touched": "y"}
    assert tessaly.normalize_update_entity(sample.alice, data, info) is None
    assert data["updater"] == data["updated_by"] == 1
    assert data["updatedAt"] >= before and data["updated_at"] == data["updatedAt"]
    # Both update flags: the time is filled last.
    assert isinstance(data["touched"], datetime.datetime)
    # Nothing of create completion.
    assert set(data) == {"updater", "updated_by", "updatedAt", "updated_at", "touched"}
    rows = [{}, {"id": 2}]
    assert tessaly.normalize_update_entity_list(sample.alice, rows, info) is None
    assert all(r["updater"] == 1 for r in rows)
    single = {}
    tessaly.normalize_update_entity_list(sample.alice, single, info)
    assert single["updater"] == 1


def test_list_operations_obey_an_override_of_the_single_one(sample, tickets):
    seen = []

    class Recording(Tessaly):
        def normalize_create_entity(self, user, data, info):
            seen.append(("create", data))
            return {"row": "checked"}

        def normalize_update_entity(self, user, data, info):
            seen.append(("update", data))

    t = Recording(sample.db)
    info = t.model_info(tickets, sample.alice)
    rows = [{"a": 1}, {"b": 2}]
    assert t.normalize_create_entity_list(sample.alice, rows, info) == [{"row": "checked"}] * 2
    t.normalize_update_entity_list(sample.alice, rows, info)
    assert seen == [("create", rows[0]), ("create", rows[1]), ("update", rows[0]),
                    ("update", rows[1])]
    assert rows == [{"a": 1}, {"b": 2}]


def test_a_user_without_an_audited_value_fails(tessaly, sample, info):
    data = {"title": "t", "body": "b"}
    with pytest.raises(AttributeError, match="orgId"):
        tessaly.normalize_create_entity({"id": 1}, data, info)
    assert "uid" not in data  # completion stopped at the error
