"""find_dict_domains and find_link_domains: value dictionary maps from _dict
and from the first records of linked models."""

import pytest

import builders
from velmora.db._tessaly import Tessaly


def item(label, order):
    return {"label": label, "order": order}


# ---- find_dict_domains ---------------------------------------------------------------

@pytest.mark.parametrize("call", [lambda t: t.find_dict_domains(), lambda t: t.find_dict_domains([])])
def test_every_domain_without_a_filter(tessaly, handle, sample, call):
    builders.add_dict(sample.db, "colour", [("r", "Red")])
    assert call(tessaly) == {"order_status": {"new": item("New", 0), "paid": item("Paid", 1)},
                             "colour": {"r": item("Red", 0)}}
    assert handle.of("query") == [("select * from _dict", [], {})]


def test_named_domains_in_one_statement(tessaly, handle, sample):
    db = sample.db
    # Rows of two domains interleaved, and one key given twice.
    db.add_many("_dict", [
        {"domain": "b", "key": "x", "value": "X1", "order": 1},
        {"domain": "a", "key": "k", "value": "K", "order": 2},
        {"domain": "b", "key": "y", "value": "Y", "order": 3},
        {"domain": "b", "key": "x", "value": "X2", "order": 4},
        {"domain": "c", "key": "z", "value": "Z", "order": 5},
    ])
    result = tessaly.find_dict_domains(["b", "a", "missing"])
    assert result == {"b": {"x": item("X2", 4), "y": item("Y", 3)}, "a": {"k": item("K", 2)}}
    # Domains by their first row; a repeated key keeps the place of its first row.
    assert list(result) == ["b", "a"] and list(result["b"]) == ["x", "y"]
    [(sql, names, keywords)] = handle.of("query")
    assert sql == ("select * from _dict where domain in (:domains_0, :domains_1, :domains_2) "
                   "order by " + db.escape("order"))
    assert keywords == {"domains_0": "b", "domains_1": "a", "domains_2": "missing"}


def test_domains_must_be_a_collection(tessaly, handle):
    with pytest.raises(TypeError):
        tessaly.find_dict_domains(None)
    assert handle.reads == []


# ---- find_link_domains ------------------------------------------------------------------

@pytest.fixture
def departments(sample, grant):
    """Model "departments" over its table, which alice may query."""
    db = sample.db
    builders.add_model(db, "departments", "departments", displayName="Departments")
    builders.add_prop(db, "departments", "id", "departments", "id", orderEnabled=1,
                      orderAsDefault=1)
    builders.add_prop(db, "departments", "name", "departments", "name")
    grant("departments")


def test_own_values_and_linked_records(tessaly, handle, sample, departments):
    info = tessaly.model_info("order", sample.alice)
    result = tessaly.find_link_domains(sample.alice, info)
    assert list(result) == ["customerName", "dept", "status"]
    # The model's own rows, id descending: Globex (4), Initech (3), Globex (2),
    # Acme (1); a repeated value keeps its first place and its last position.
    assert result["customerName"] == {"Globex": item("Globex", 2), "Initech": item("Initech", 1),
                                      "Acme": item("Acme", 3)}
    assert list(result["customerName"]) == ["Globex", "Initech", "Acme"]
    assert result["status"] == {"new": item("new", 3), "paid": item("paid", 2)}
    # The lookup's table is the model searched and its object name the domain;
    # the key is the lookup column, the label the first of transColumns.
    assert result["dept"] == {1: item("Sales", 0), 2: item("Support", 1)}
    searched = [kw for _, _, kw in handle.of("query_page")]
    assert [(kw["page"], kw["limit"], kw["do_count"]) for kw in searched] == [(1, 50, None)] * 3


def test_a_linked_model_the_user_may_not_read_gives_no_domain(tessaly, handle, sample,
                                                                departments):
    # bob may not query "departments"; his own rows are those of org2.
    result = tessaly.find_link_domains(sample.bob, tessaly.model_info("order", sample.bob))
    assert result == {"customerName": {"Globex": item("Globex", 1)},
                      "status": {"new": item("new", 0), "paid": item("paid", 1)}}


def test_only_the_first_50_records_count(tessaly, sample, departments):
    sample.db.add_many("departments", [{"name": "D%02d" % n, "code": "C"} for n in range(60)])
    result = tessaly.find_link_domains(sample.alice, tessaly.model_info("order", sample.alice))
    assert len(result["dept"]) == 50


@pytest.mark.parametrize("fields", [
    {"transTable": "departments"},
    {"transTable": "a.b.c"},
    {"transTable": "nowhere.id"},
    {"transColumns": ""},
    {"filterEnabled": 0},
])
def test_misconfigured_lookups_are_passed_over_without_a_search(sample, departments, fields):
    db = sample.db
    sets = ", ".join("%s = :%s" % (db.escape(k), k) for k in fields)
    db.execute("update _prop set %s where model = 'order' and name = 'deptId'" % sets, **fields)
    searched = []

    class Counting(Tessaly):
        def search(self, user, entity, args=None, extra_conds=None, extra_params=None,
                   session=None):
            searched.append(entity)
            return super().search(user, entity, args=args)

    t = Counting(db)
    result = t.find_link_domains(sample.alice, t.model_info("order", sample.alice))
    assert list(result) == ["customerName", "status"]
    assert searched == ["order", "order"]


def test_same_domain_name_later_property_replaces_unless_refused(tessaly, sample, departments):
    db = sample.db
    # A second filter whose linked model "dept" gives the domain name of deptId's lookup.
    builders.add_prop(db, "order", "deptCode", "orders", "deptId", filterEnabled=1,
                      transTable="departments.id", transColumns="code", transModel="dept")
    info = tessaly.model_info("order", sample.alice)
    # No model "dept" yet: the search is refused and deptId's mapping stays.
    assert tessaly.find_link_domains(sample.alice, info)["dept"][1]["label"] == "Sales"
    builders.add_model(db, "dept", "departments")
    builders.add_prop(db, "dept", "id", "departments", "id", orderEnabled=1, orderAsDefault=1)
    builders.add_prop(db, "dept", "code", "departments", "code")
    builders.grant_funcs(db, sample.roles["manager"], "dept", "model", ["queryEnabled"])
    result = Tessaly(db).find_link_domains(sample.alice, info)
    assert list(result) == ["customerName", "dept", "status"]
    assert result["dept"] == {1: item("S", 0), 2: item("P", 1)}


def test_rows_without_the_key_label_pass_the_property_over(tessaly, sample, departments):
    db = sample.db
    # Look departments up by code, which model "departments" does not select.
    db.execute("update _prop set transTable = 'departments.code' where model = 'order' "
               "and name = 'deptId'")
    info = tessaly.model_info("order", sample.alice)
    assert list(tessaly.find_link_domains(sample.alice, info)) == ["customerName", "status"]


def test_no_filter_property_no_search(tessaly, handle, sample):
    info = tessaly.model_info("order", sample.alice)
    for prop in info.props.values():
        prop["filterEnabled"] = 0
    handle.reads.clear()
    assert tessaly.find_link_domains(sample.alice, info) == {}
    assert handle.reads == []


def test_docstring():
    assert Tessaly.find_link_domains.__doc__ == (
        "处理关联表支持表头字典过滤\n:param user:\n:param info:\n:return:")
