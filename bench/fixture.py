"""The benchmark's database: system tables, business tables and models on a
temporary SQLite file, built with the test suite's builders.

Business tables (column names differ across the tables that one statement
joins, so no select item is ambiguous):

  departments(id, name, code)                 20 rows, the lookup table
  customers(id, custName, custCity, custOrg)  2,000 rows, the join table
  regions(id, code, active)                   8 rows, joined by a row-level permission
  orders(id, orderNo, customerId, deptId, amount, status, note, orgId,
         ownerId, region, priority, channel, createdAt, updatedAt)
                                              ``rows`` rows (100,000 by default),
                                              indexed on customerId
  wide(id, c1 .. c200)                        no rows: the models of growing width

Model "order" (15 properties): main table orders with alias "o"; the join
table customers (a stored join text, order 1); one lookup (deptId into
departments, as "dept"); searched: orderNo, customerName, deptId (through its
lookup, dept.name); filters: customerName, status; exported: orderNo, deptId,
amount, status; default order id desc.

The user (id 7, org "org2", level 3) holds two roles:
  sales  query and export; row-level conditions "o.orgId = $user.orgId" and,
         with the join "left join regions rg on rg.code = o.region",
         "(rg.active = 1 or rg.code is null)"
  audit  query; the property "note" hidden; the row-level condition
         "(o.ownerId = $user.id or o.priority <= $user.level)"

The exporter (id 8, org "org1") holds the role "export": query and export
on "order", no row-level condition; EXPORT_ARGS selects the first 20,000
orders by id.

Models "wide10", "wide50", "wide200": 10, 50 and 200 properties over the table
wide (alias "w"), with the same mix of roles per property (see
``add_wide_model``).
"""

import os
import random
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The package of the build being measured: the staged release build of
# make bench, or the checkout's own.
PACKAGE_ROOT = os.environ.get("TESSALY_PACKAGE_ROOT") or ROOT
for path in (PACKAGE_ROOT, os.path.join(ROOT, "tests")):
    if path not in sys.path:
        sys.path.insert(0, path)

import builders  # noqa: E402  (tests/builders.py)
from velmora.db.db import Database, Dict  # noqa: E402
from velmora.db.schema import create_system_tables  # noqa: E402

MODEL = "order"
WIDTHS = (10, 50, 200)
STATUSES = ("new", "paid", "shipped", "closed", "void")
ORGS = ("org1", "org2", "org3", "org4")
REGIONS = ("north", "south", "east", "west", "centre", "coast", "hills", "isles")

# The request of figures 1, 2a and 5: a where tree of three leaves, two order
# items, a search key and paging (page 3 of 20, with a count).
PAGE_ARGS = {
    "where": {"and": [
        {"field": "status", "op": "in", "value": ["new", "paid", "shipped"]},
        {"or": [{"field": "amount", "op": "ge", "value": 50},
                {"field": "priority", "op": "le", "value": 2}]},
    ]},
    "order": [{"field": "createdAt", "dir": "desc"}, {"field": "orderNo", "dir": "asc"}],
    "key": "12",
    "page": 3, "limit": 20, "doCount": 1,
}

# The request of figure 2b: the same shape, with an equality on the indexed
# customerId that leaves a few dozen rows; page 1 of 20 without a count.
INDEXED_CUSTOMER = 1233  # a customer of the user's organisation
INDEXED_ARGS = {
    "where": {"and": [
        {"field": "customerId", "op": "eq", "value": INDEXED_CUSTOMER},
        {"or": [{"field": "amount", "op": "ge", "value": 0},
                {"field": "priority", "op": "le", "value": 5}]},
    ]},
    "order": [{"field": "createdAt", "dir": "desc"}, {"field": "orderNo", "dir": "asc"}],
    "key": "A",
    "page": 1, "limit": 20, "doCount": 0,
}


# The request of the export figure: the orders with the ids 1 to 20,000.
EXPORT_ROWS = 20_000
EXPORT_ARGS = {"where": {"field": "id", "op": "le", "value": EXPORT_ROWS}}


def wide_args():
    """The request over a wide model: three leaves, two order items, a key."""
    return {
        "where": {"and": [{"field": "p1", "op": "ne", "value": "x"},
                          {"or": [{"field": "p2", "op": "ge", "value": 3},
                                  {"field": "p3", "op": "like", "value": "a%"}]}]},
        "order": [{"field": "p1", "dir": "desc"}, {"field": "p2", "dir": "asc"}],
        "key": "k",
        "page": 1, "limit": 20, "doCount": 0,
    }


def _fill_orders(db, rows, seed):
    rnd = random.Random(seed)
    t = db.tables["orders"]
    batch = []
    with db.engine.begin() as conn:
        for i in range(1, rows + 1):
            customer = rnd.randint(1, 2000)
            batch.append({
                "orderNo": "A-%06d" % i,
                "customerId": customer,
                "deptId": rnd.randint(1, 20),
                "amount": round(rnd.uniform(1, 1000), 2),
                "status": rnd.choice(STATUSES),
                "note": "note %d" % i,
                "orgId": ORGS[customer % 4],
                "ownerId": rnd.randint(1, 50),
                "region": rnd.choice(REGIONS),
                "priority": rnd.randint(1, 5),
                "channel": rnd.choice(("web", "shop", "phone")),
                "createdAt": "2024-%02d-%02d 10:00:00" % (rnd.randint(1, 12), rnd.randint(1, 28)),
                "updatedAt": None,
            })
            if len(batch) == 5000:
                conn.execute(t.insert(), batch)
                batch = []
        if batch:
            conn.execute(t.insert(), batch)
        conn.exec_driver_sql('CREATE INDEX ix_orders_customer ON orders ("customerId")')
        conn.exec_driver_sql("ANALYZE")


def add_order_model(db):
    """The 15 properties of model "order" (see the module notes)."""
    m = MODEL
    builders.add_model(db, m, "orders", alias="o", displayName="Orders")
    builders.add_model_table(db, m, "customers", order=1,
                             join="left join customers on customers.id = o.customerId")
    p = builders.add_prop
    p(db, m, "id", "orders", "id", orderEnabled=1, orderAsDefault=1, orderDir=1)
    p(db, m, "orderNo", "orders", "orderNo", searchEnabled=1, matchEnabled=1,
      exportEnabled=1, orderEnabled=1)
    p(db, m, "customerId", "orders", "customerId")
    p(db, m, "customerName", "customers", "custName", searchEnabled=1, filterEnabled=1)
    p(db, m, "customerCity", "customers", "custCity")
    p(db, m, "deptId", "orders", "deptId", searchEnabled=1, exportEnabled=1,
      transTable="departments.id", transColumns="name,code", transObjectName="dept")
    p(db, m, "amount", "orders", "amount", orderEnabled=1, exportEnabled=1)
    p(db, m, "status", "orders", "status", filterEnabled=1, exportEnabled=1,
      transDict="order_status")
    p(db, m, "note", "orders", "note")
    p(db, m, "orgId", "orders", "orgId")
    p(db, m, "ownerId", "orders", "ownerId")
    p(db, m, "region", "orders", "region")
    p(db, m, "priority", "orders", "priority")
    p(db, m, "createdAt", "orders", "createdAt", orderEnabled=1)
    p(db, m, "updatedAt", "orders", "updatedAt")


def add_wide_model(db, width):
    """Model "wide<width>": properties p1..p<width> over wide.c1..; every
    property selected; every 4th searched, every 6th a filter, every 5th
    exported, every 9th ordered (every 18th also in the default order) and
    every 25th a lookup into departments.  Column names differ from property
    names, so every property is selected under a label."""
    model = "wide%d" % width
    builders.add_model(db, model, "wide", alias="w")
    for i in range(1, width + 1):
        fields = {}
        if i % 4 == 0:
            fields["searchEnabled"] = 1
        if i % 6 == 0:
            fields["filterEnabled"] = 1
        if i % 5 == 0:
            fields["exportEnabled"] = 1
        if i % 9 == 0:
            fields["orderEnabled"] = 1
            fields["orderAsDefault"] = 1 if i % 18 == 0 else 0
        if i % 25 == 0:
            fields.update(transTable="departments.id", transColumns="name,code",
                          transObjectName="lk%d" % i)
        name = "p%d" % i
        builders.add_prop(db, model, name, "wide", "c%d" % i, **fields)
    return model


def build(rows=100_000, seed=20240601, directory=None):
    """Create the database in a new temporary directory; returns a namespace
    with the handle, the user, the model names and the requests."""
    tmp = tempfile.mkdtemp(prefix="tessaly-bench-", dir=directory)
    path = os.path.join(tmp, "bench.db")
    db = Database("sqlite:///" + path, reflect=False)
    create_system_tables(db)

    builders.create_table(db, "departments", {"name": "str", "code": "str"})
    builders.create_table(db, "customers", {"custName": "str", "custCity": "str",
                                            "custOrg": "str"})
    builders.create_table(db, "regions", {"code": "str", "active": "int"})
    builders.create_table(db, "orders", {
        "orderNo": "str", "customerId": "int", "deptId": "int", "amount": "float",
        "status": "str", "note": "text", "orgId": "str", "ownerId": "int",
        "region": "str", "priority": "int", "channel": "str",
        "createdAt": "str", "updatedAt": "str",
    })
    builders.create_table(db, "wide", {"c%d" % i: ("int" if i % 3 == 0 else "str")
                                       for i in range(1, max(WIDTHS) + 1)})
    db.add_many("departments", [{"name": "Dept %02d" % i, "code": "D%02d" % i}
                                for i in range(1, 21)])
    db.add_many("customers", [{"custName": "Customer %04d" % i, "custCity": "City %d" % (i % 37),
                               "custOrg": ORGS[i % 4]} for i in range(1, 2001)])
    db.add_many("regions", [{"code": code, "active": 0 if code in ("hills", "isles") else 1}
                            for code in REGIONS])
    _fill_orders(db, rows, seed)

    add_order_model(db)
    wide_models = [add_wide_model(db, w) for w in WIDTHS]

    user = Dict(id=7, orgId="org2", level=3, name="bench")
    sales = builders.add_role(db, "sales")
    audit = builders.add_role(db, "audit")
    builders.add_user_role(db, user.id, sales)
    builders.add_user_role(db, user.id, audit)
    builders.grant_funcs(db, sales, MODEL, "model", ["queryEnabled", "exportEnabled"])
    builders.grant_funcs(db, audit, MODEL, "model", ["queryEnabled"])
    for model in wide_models:
        builders.grant_funcs(db, sales, model, "model", ["queryEnabled"])
    builders.hide_prop(db, audit, MODEL, "note")
    builders.grant_data(db, sales, MODEL, cond="o.orgId = $user.orgId", name="own organisation")
    builders.grant_data(db, audit, MODEL, cond="(o.ownerId = $user.id or o.priority <= $user.level)",
                        name="own or low priority")
    builders.grant_data(db, sales, MODEL, cond="(rg.active = 1 or rg.code is null)",
                        join="left join regions rg on rg.code = o.region", order=5,
                        name="active regions")
    exporter = Dict(id=8, orgId="org1", name="exporter")
    export = builders.add_role(db, "export")
    builders.add_user_role(db, exporter.id, export)
    builders.grant_funcs(db, export, MODEL, "model", ["queryEnabled", "exportEnabled"])
    builders.add_dict(db, "order_status", [(s, s.title()) for s in STATUSES])
    db.reflect()
    return types.SimpleNamespace(
        db=db, path=path, directory=tmp, user=user, exporter=exporter, model=MODEL, rows=rows,
        wide_models=dict(zip(WIDTHS, wide_models)),
        page_args=PAGE_ARGS, indexed_args=INDEXED_ARGS,
    )


def dispose(fx):
    """Close the handle and remove the temporary database."""
    fx.db.dispose()
    for name in os.listdir(fx.directory):
        os.remove(os.path.join(fx.directory, name))
    os.rmdir(fx.directory)


__all__ = ["build", "dispose", "wide_args", "MODEL", "WIDTHS", "PAGE_ARGS", "INDEXED_ARGS",
           "EXPORT_ARGS", "EXPORT_ROWS"]
