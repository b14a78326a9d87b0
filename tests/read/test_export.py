"""export: every matching row from the requested page on, in pages of 2000,
written to a real spreadsheet that the tests open again with openpyxl."""

import os

import openpyxl
import pytest

import builders
import velmora.db._tessaly as tessaly_module
from query.query_models import plain_model
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict

ROWS = 4500  # pages of 2000, 2000 and 500
STATUSES = ("new", "paid", "void")  # "void" has no dictionary item


def set_props(db, model, **fields_by_name):
    for name, fields in fields_by_name.items():
        sets = ", ".join("%s = :%s" % (db.escape(k), k) for k in fields)
        db.execute("update _prop set %s where model = :model and name = :name" % sets,
                   model=model, name=name, **fields)


@pytest.fixture
def exporting(sample):
    """The sample grown to 4500 orders; the exported properties in a display
    order of their own, note exported too; erin may export with note hidden."""
    db = sample.db
    db.add_many("orders", [
        {"orderNo": "E-%04d" % n, "customerId": n % 3 + 1, "deptId": n % 2 + 1,
         "amount": "%d.25" % n, "status": STATUSES[n % 3], "note": "=note %d" % n,
         "orgId": "org%d" % (n % 2 + 1)}
        for n in range(ROWS - 4)
    ])
    set_props(db, "order",
              note={"exportEnabled": 1, "displayOrder": 0, "displayName": "Note"},
              status={"displayOrder": 1, "displayName": "Status"},
              amount={"displayOrder": 2, "displayName": "Amount"},
              deptId={"displayOrder": 3, "displayName": "Department"},
              orderNo={"displayOrder": 4, "displayName": "Order no"})
    exporter = builders.add_role(db, "exporter")
    builders.grant_funcs(db, exporter, "order", "model", ["queryEnabled", "exportEnabled"])
    builders.hide_prop(db, exporter, "order", "note")
    erin = Dict(id=5, orgId="org1", name="erin")
    builders.add_user_role(db, erin.id, exporter)
    return erin


@pytest.fixture
def sheets(monkeypatch):
    """The arguments of every create_sheet call, the real writer behind it."""
    calls = []
    real = tessaly_module.create_sheet

    def create_sheet(info, title, headers, keys, rows):
        calls.append((info, title, list(headers), list(keys), rows))
        return real(info, title, headers, keys, rows)

    monkeypatch.setattr(tessaly_module, "create_sheet", create_sheet)
    return calls


def read_back(path):
    ws = openpyxl.load_workbook(path, read_only=True).active
    return [list(row) for row in ws.iter_rows(values_only=True)]


def expected_rows(db, with_note):
    labels = {"new": "New", "paid": "Paid"}
    rows = db.query("select o.id, o.note, o.status, o.amount, d.name, o.orderNo from orders o "
                    "left join departments d on d.id = o.deptId order by o.id desc")
    return [([r["note"]] if with_note else []) +
            [labels.get(r["status"], r["status"]), float(r["amount"]), r["name"], r["orderNo"]]
            for r in rows]


def test_every_row_in_display_order_with_labels(tessaly, handle, sample, exporting, export_dir,
                                                sheets):
    body, status = tessaly.export(sample.alice, "order")
    assert status == 200
    assert type(body) is Dict and list(body) == ["path", "filename"]
    assert os.path.dirname(body["path"]) == str(export_dir)
    assert os.path.basename(body["path"]) == body["filename"]

    cells = read_back(body["path"])
    assert cells[0] == ["Note", "Status", "Amount", "Department", "Order no"]
    assert cells[1:] == expected_rows(sample.db, with_note=True)
    assert cells[1][0] == "=note %d" % (ROWS - 5)  # text, never a formula

    [(info, title, headers, keys, rows)] = sheets
    assert info is tessaly.model_info("order", sample.alice) and title == "Orders"
    assert keys == ["note", "status", "amount", "dept.name", "orderNo"]
    assert len(rows) == ROWS and rows[0]["dept.code"] in ("S", "P")  # other labels stay

    reads = handle.of("query_page")
    assert [kw["page"] for _, _, kw in reads] == [1, 2, 3, 4]
    assert {(tuple(names), kw["limit"], kw["do_count"]) for _, names, kw in reads} == {
        (("page", "limit", "do_count", "session"), 2000, 0)}


def test_hidden_properties_are_not_exported(tessaly, sample, exporting, export_dir):
    body, _ = tessaly.export(exporting, "order")
    cells = read_back(body["path"])
    assert cells[0] == ["Status", "Amount", "Department", "Order no"]
    assert cells[1:] == expected_rows(sample.db, with_note=False)


@pytest.mark.parametrize("args, pages, rows", [
    ({"page": 3}, [3, 4], 500),
    ({"page": "2", "limit": 5}, [2, 3, 4], 2500),
    ({"page": 0}, [1, 2, 3, 4], ROWS),
    ({"page": None, "where": {"field": "status", "op": "eq", "value": "void"}}, [1, 2], 1498),
    ({"where": {"field": "orderNo", "op": "eq", "value": "none"}}, [1], 0),
])
def test_pages_read_from_the_requested_one(tessaly, handle, sample, exporting, export_dir, sheets,
                                           args, pages, rows):
    body, status = tessaly.export(sample.alice, "order", args)
    assert status == 200
    assert [kw["page"] for _, _, kw in handle.of("query_page")] == pages
    assert len(sheets[0][4]) == rows
    assert len(read_back(body["path"])) == rows + 1


def test_an_omitted_description_stays_empty(tessaly, sample, export_dir):
    assert tessaly.export(sample.alice, "order")[1] == 200
    assert Tessaly.export.__defaults__[:3] == ({}, [], {})


def test_pages_are_read_in_a_total_order(tessaly, handle, sample, export_dir, grant):
    q = sample.db.escape
    status, by_id = "%s.%s" % (q("o"), q("status")), "%s.%s" % (q("o"), q("id"))
    # The model's default order already holds the id: nothing is added.
    tessaly.export(sample.alice, "order", {"order": ["status"]})
    assert handle.of("query_page")[0][0].endswith(" order by %s asc , %s desc" % (status, by_id))
    # Ordered by a column with ties: the main table's id, as FROM names it, decides.
    set_props(sample.db, "order", id={"orderAsDefault": 0})
    Tessaly(handle).export(sample.alice, "order", {"order": ["status"]})
    assert handle.of("query_page")[-1][0].endswith(" order by %s asc , %s asc" % (status, by_id))
    # A model that selects its id has no order of its own: the id is appended.
    plain_model(sample.db)
    grant("cust_plain", "exportEnabled")
    tessaly.export(sample.alice, "cust_plain")
    assert handle.of("query_page")[-1][0].endswith(" order by %s.%s asc" % (
        q("customers"), q("id")))


def test_pages_neither_overlap_nor_skip_rows_under_ties(tessaly, sample, exporting, export_dir,
                                                         sheets):
    set_props(sample.db, "order", id={"orderAsDefault": 0})
    body, _ = tessaly.export(sample.alice, "order", {"order": ["status"]})
    numbers = [row["orderNo"] for row in sheets[0][4]]
    assert sorted(numbers) == sorted(r["orderNo"] for r in sample.db.query("select * from orders"))
    statuses = [row[1] for row in read_back(body["path"])[1:]]
    assert statuses == sorted(statuses, key=["New", "Paid", "void"].index)


@pytest.mark.parametrize("model", ["grouped", "by_sql", "by_sql_over_table"])
def test_grouped_and_sql_text_models_keep_their_order(tessaly, handle, sample, export_dir, grant,
                                                      model):
    db = sample.db
    by_status = "select status, count(*) as n from orders group by status"
    if model == "grouped":
        builders.add_model(db, model, "orders", alias="g", groupBy="g.status")
        builders.add_prop(db, model, "status", "orders", "status", exportEnabled=1)
    elif model == "by_sql":
        builders.add_model(db, model, "", alias="s", sql=by_status)
        builders.add_prop(db, model, "status", "src", "status", exportEnabled=1,
                          orderEnabled=1, orderAsDefault=1)
    else:
        # The SQL source selects no id, while the table the model names is
        # reflected and has one: the source's columns are what it selects.
        builders.add_model(db, model, "orders", alias="s", sql=by_status)
        builders.add_prop(db, model, "status", "orders", "status", exportEnabled=1)
    grant(model, "queryEnabled", "exportEnabled")
    page, status = tessaly.search(sample.alice, model)
    assert status == 200 and sorted(r["status"] for r in page.data) == ["new", "paid"]
    body, status = tessaly.export(sample.alice, model)
    assert status == 200
    assert sorted(r[0] for r in read_back(body["path"])[1:]) == ["new", "paid"]
    assert ".%s asc" % db.escape("id") not in handle.of("query_page")[-1][0]


def test_properties_without_display_order_follow_in_their_order(tessaly, sample, export_dir):
    set_props(sample.db, "order", orderNo={"displayOrder": None}, deptId={"displayOrder": 5},
              amount={"displayOrder": None}, status={"displayOrder": -1})
    body, status = tessaly.export(sample.alice, "order")
    assert status == 200
    assert read_back(body["path"])[0] == ["status", "deptId", "orderNo", "amount"]


def test_codes_translate_by_their_text_form(tessaly, sample, export_dir, sheets):
    db = sample.db
    builders.add_dict(db, "customer_code", [("1", "First"), ("3", "Third")])
    set_props(db, "order", customerId={"exportEnabled": 1, "transDict": "customer_code"},
              orderNo={"transDict": "no_rows"}, note={"transDict": "order_status"})
    body, _ = tessaly.export(sample.alice, "order")
    cells = read_back(body["path"])
    customers = [row[cells[0].index("customerId")] for row in cells[1:]]
    # Orders 4, 3, 2, 1 of customers 2, 3, 2, 1: the integer 1 is the item "1".
    assert customers == [2, "Third", 2, "First"]
    # An unexported property with a dictionary (note) translates nothing; a
    # domain without rows (orderNo) leaves its column as read.
    assert [row[cells[0].index("orderNo")] for row in cells[1:]] == [
        "A-004", "A-003", "A-002", "A-001"]


def test_a_stored_character_xml_cannot_carry_is_dropped(tessaly, sample, export_dir):
    """One such value in one record made every export of the model fail."""
    sample.db.execute("update orders set orderNo = :no where id = 2", no="A-\uffff002")
    set_props(sample.db, "order", amount={"displayName": "Amount\ufffe"})
    body, status = tessaly.export(sample.alice, "order")
    assert status == 200
    cells = read_back(body["path"])
    assert "Amount" in cells[0]
    assert [row[cells[0].index("orderNo")] for row in cells[1:]] == [
        "A-004", "A-003", "A-002", "A-001"]


def test_without_dictionaries_no_dictionary_is_read(tessaly, handle, sample, export_dir):
    set_props(sample.db, "order", status={"transDict": None})
    tessaly.export(sample.alice, "order")
    assert not [sql for _, sql, _, _ in handle.reads if "_dict" in sql]


def test_no_column_to_export(tessaly, handle, sample, export_dir, grant):
    builders.add_model(sample.db, "blind", "orders", alias="b")
    builders.add_prop(sample.db, "blind", "orderNo", "orders", "orderNo", selectEnabled=0)
    grant("blind", "exportEnabled")
    assert tessaly.export(sample.alice, "blind") == ({"message": "No column to export"}, 600)
    assert handle.of("query_page") == [] and os.listdir(export_dir) == []


def test_a_user_who_sees_no_property_has_no_column_to_export(tessaly, handle, sample, export_dir,
                                                             grant):
    for prop in sample.db.query("select name from _prop where model = 'order'"):
        builders.hide_prop(sample.db, sample.roles["clerk"], "order", prop["name"])
    builders.grant_funcs(sample.db, sample.roles["clerk"], "order", "model", ["exportEnabled"])
    assert tessaly.export(sample.bob, "order") == ({"message": "No column to export"}, 600)
    assert handle.of("query_page") == [] and os.listdir(export_dir) == []


def test_refusals(tessaly, handle, sample, export_dir):
    assert tessaly.export(sample.bob, "order") == ({"message": "无权限导出: Orders"}, 403)
    assert tessaly.export(sample.alice, "nosuch") == ({"message": "nosuch不存在"}, 404)
    with pytest.raises(TypeError, match="query_page\\(\\) got multiple values for keyword "
                                        "argument 'do_count'"):
        tessaly.export(sample.alice, "order", {}, [], {"do_count": 1})
    assert handle.of("query_page") == [] and os.listdir(export_dir) == []


def test_the_callers_session_reaches_every_page_read(tessaly, handle, sample, exporting,
                                                      export_dir):
    with sample.db.session() as session:
        tessaly.export(sample.alice, "order", {"page": 2}, session=session)
    assert [(op, kw.get("session")) for op, _, _, kw in handle.reads if op != "query"] == [
        ("query_page", session)] * 3
    assert {kw.get("session") for op, _, _, kw in handle.reads if op == "query"} == {None}
