"""A property hidden from a user is no oracle: used as a column, filter,
order, search field or domain it behaves exactly like a name the model does
not have, and its values never come back."""

import pytest



def failure(shared_tessaly, user, args):
    with pytest.raises(ValueError) as caught:
        shared_tessaly.search(user, "order", args)
    return str(caught.value)


@pytest.mark.parametrize("args", [
    lambda name: {"where": {"field": name, "op": "eq", "value": "note of A-002"}},
    lambda name: {"where": {"or": [{"field": "orderNo", "op": "eq", "value": "A-002"},
                                   {"field": name, "op": "like", "value": "note%"}]}},
    lambda name: {"order": [{"field": name, "dir": "desc"}]},
    lambda name: {"order": name},
    lambda name: {"joinCond": {"customers": {"field": name, "op": "isnull"}}},
])
def test_a_hidden_property_fails_like_an_unknown_name(shared_tessaly, shared, args):
    hidden = failure(shared_tessaly, shared.bob, args("note"))
    unknown = failure(shared_tessaly, shared.bob, args("nota"))
    assert hidden == unknown.replace("nota", "note")
    # The same request is served to a user who may see the property.
    assert shared_tessaly.search(shared.alice, "order", args("note"))[1] == 200


def test_a_hidden_column_is_left_out_like_an_unknown_one(shared_tessaly, shared):
    assert shared_tessaly.search(shared.bob, "order", {"columns": ["note"]}) == \
        shared_tessaly.search(shared.bob, "order", {"columns": ["nota"]}) == \
        ({"message": "order无任何模型属性列可查询"}, 404)
    page, status = shared_tessaly.search(shared.bob, "order", {"columns": ["note", "orderNo"]})
    assert status == 200 and page.data and all(set(r) == {"orderNo"} for r in page.data)


def test_a_hidden_search_field_is_not_searched(shared_tessaly, shared_recorder, shared):
    args = {"key": "note of A-002"}
    shared_recorder.take()
    page, _ = shared_tessaly.search(shared.bob, "order", args)
    assert page.data == []
    assert all("note" not in sql for sql in shared_recorder.take())
    page, _ = shared_tessaly.search(shared.alice, "order", args)
    assert [r["orderNo"] for r in page.data] == ["A-002"]


def test_hidden_values_never_come_back(shared_tessaly, shared):
    page, _ = shared_tessaly.search(shared.bob, "order", {"limit": 1000})
    row, _ = shared_tessaly.query_one(shared.bob, "order", 2)
    one, _ = shared_tessaly.search_one(shared.bob, "order", {})
    for found in page.data + [row, one]:
        assert "note" not in found and not any("note of" in str(v) for v in found.values())


def test_a_hidden_property_has_no_domain(shared_tessaly, shared):
    bobs = shared_tessaly.find_link_domains(shared.bob, shared_tessaly.model_info("order", shared.bob))
    alices = shared_tessaly.find_link_domains(shared.alice, shared_tessaly.model_info("order", shared.alice))
    assert "note" in alices and "note" not in bobs
    assert not any("note of" in str(k) for domain in bobs.values() for k in domain)
