"""A property hidden from a user is no oracle: used as a column, filter,
order, search field or domain it behaves exactly like a name the model does
not have, and its values never come back."""

import pytest

from security.sqlcheck import assert_alike, recorded


def failure(tessaly, recorder, user, args):
    answer, statements = recorded(recorder, tessaly.search, user, "order", args)
    assert isinstance(answer, ValueError) and statements == []
    return str(answer)


@pytest.mark.parametrize("args", [
    lambda name, value: {"where": {"field": name, "op": "eq", "value": value}},
    lambda name, value: {"where": {"or": [{"field": "orderNo", "op": "eq", "value": "A-002"},
                                          {"field": name, "op": "like", "value": value}]}},
    lambda name, value: {"order": [{"field": name, "dir": "desc"}]},
    lambda name, value: {"order": name},
    lambda name, value: {"joinCond": {"customers": {"field": name, "op": "eq", "value": value}}},
])
def test_a_hidden_property_fails_like_an_unknown_name(tessaly, recorder, shared, args):
    hidden = failure(tessaly, recorder, shared.bob, args("note", "note of A-002"))
    unknown = failure(tessaly, recorder, shared.bob, args("nota", "note of A-002"))
    assert hidden == unknown.replace("nota", "note")
    # The same request is served to a user who may see the property.
    served, statements = recorded(recorder, tessaly.search, shared.alice, "order",
                                  args("note", "note of A-002"))
    assert served[1] == 200
    _, twin = recorded(recorder, tessaly.search, shared.alice, "order", args("note", "other"))
    assert_alike(shared, statements, twin)


def test_a_hidden_column_is_left_out_like_an_unknown_one(tessaly, shared):
    assert tessaly.search(shared.bob, "order", {"columns": ["note"]}) == \
        tessaly.search(shared.bob, "order", {"columns": ["nota"]}) == \
        ({"message": "order无任何模型属性列可查询"}, 404)
    page, status = tessaly.search(shared.bob, "order", {"columns": ["note", "orderNo"]})
    assert status == 200 and page.data and all(set(r) == {"orderNo"} for r in page.data)


def test_a_hidden_search_field_is_not_searched(tessaly, recorder, shared):
    args = {"key": "note of A-002"}
    recorder.take()
    page, _ = tessaly.search(shared.bob, "order", args)
    assert page.data == []
    assert all("note" not in sql for sql in recorder.take())
    page, _ = tessaly.search(shared.alice, "order", args)
    assert [r["orderNo"] for r in page.data] == ["A-002"]


def test_hidden_values_never_come_back(tessaly, shared):
    page, _ = tessaly.search(shared.bob, "order", {"limit": 1000})
    row, _ = tessaly.query_one(shared.bob, "order", 2)
    one, _ = tessaly.search_one(shared.bob, "order", {})
    for found in page.data + [row, one]:
        assert "note" not in found and not any("note of" in str(v) for v in found.values())


def test_a_hidden_property_has_no_domain(tessaly, shared):
    bobs = tessaly.find_link_domains(shared.bob, tessaly.model_info("order", shared.bob))
    alices = tessaly.find_link_domains(shared.alice, tessaly.model_info("order", shared.alice))
    assert "note" in alices and "note" not in bobs
    assert not any("note of" in str(k) for domain in bobs.values() for k in domain)
