"""Two users, one query: what velmora.db._tessaly compiles and returns for each.

Builds an embedded SQLite database from scratch (system tables, a business
model "order" over orders, customers and departments, a few hundred rows),
then compiles and runs the same query description for alice and bob, whose
roles differ in operations, hidden properties and row-level conditions.
Then the host's reading calls: a search page, the read of one record (once
allowed, once refused) and an export to a spreadsheet file that stays behind.
The writes follow: a create that draws a sequence number, an update that a
row-level condition refuses, and a delete.
It ends by adding a column to the orders table and syncing the model.
"""
import os
import random
import sys
import tempfile
import textwrap
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import openpyxl  # noqa: E402

from velmora.db.db import Database, Dict  # noqa: E402
from velmora.db.schema import create_system_tables  # noqa: E402
from velmora.db._tessaly import Tessaly  # noqa: E402

import builders  # noqa: E402  (the metadata writers the test suite uses)

# SQLite keeps DECIMAL as floating point; the demo's amounts stay within its
# exact range.
warnings.filterwarnings("ignore", r"Dialect sqlite\+pysqlite does \*not\* support Decimal")

QUERY = {
    "where": {"or": [{"field": "status", "op": "eq", "value": "paid"},
                     {"field": "amount", "op": "ge", "value": 300}]},
    "order": [{"field": "amount", "dir": "desc"}],
    "key": "Globex",
}
SHOWN = ["orderNo", "customerName", "dept.name", "amount", "status", "orgId", "note"]
OPERATIONS = [("queryEnabled", "查询"), ("exportEnabled", "导出"), ("deleteEnabled", "删除")]


def build_database(path):
    db = Database("sqlite:///" + path, reflect=False)
    create_system_tables(db)
    sample = builders.build_sample(db)
    rng = random.Random(7)
    db.add_many("orders", [
        {"orderNo": "B-%03d" % n, "customerId": rng.randint(1, 3), "deptId": rng.randint(1, 2),
         "amount": "%d.%02d" % (rng.randint(10, 900), rng.randint(0, 99)),
         "status": rng.choice(["new", "paid"]), "note": "bulk order %d" % n,
         "orgId": rng.choice(["org1", "org2"])}
        for n in range(300)
    ])
    return db, sample


def table(rows, limit=6, width=13):
    if not rows:
        return "    (no rows)"
    labels = [label for label in SHOWN if label in rows[0]]
    cell = lambda v: (str(v) if v is not None else "")[:width].ljust(width)  # noqa: E731
    lines = [" ".join(cell(label) for label in labels), " ".join("-" * width for _ in labels)]
    lines += [" ".join(cell(row[label]) for label in labels) for row in rows[:limit]]
    return textwrap.indent("\n".join(lines), "    ")


def readable(sql):
    """The statement with one clause a line."""
    for clause in (" from ", " left join ", " where ", " order by "):
        sql = sql.replace(clause, "\n" + clause.strip() + " ")
    # Wrapped between words only: a name or a quoted label is never cut.
    return "\n".join(textwrap.fill(line, 74, subsequent_indent="    ", break_long_words=False,
                                   break_on_hyphens=False) for line in sql.splitlines())


def show(tessaly, user):
    print("=" * 78)
    print("user %s (id %s, %s)" % (user.name, user.id, user.orgId))
    for key, word in OPERATIONS:
        check = tessaly.check_perm(user, "order", key, word)
        print("  %-14s %s %s" % (key, check.status, (check.message or {}).get("message", "")))
    result, status = tessaly.build_sql(user, "order", QUERY)
    print("\n  SQL:")
    print(textwrap.indent(readable(result.to_sql()), "    "))
    print("\n  bind values:", result.params)
    page = tessaly.db.query_page(result.to_sql(), page=1, limit=6, do_count=1, **result.params)
    hidden = sorted(set(tessaly.model_info("order").props) - set(result.metadata.props))
    print("\n  properties hidden from this user:", ", ".join(hidden) or "none")
    print("\n  %d matching rows; the first ones:" % page.total)
    print(table(page.data))
    print()


def show_search(tessaly, user):
    """One page of a list view: search checks the query right, compiles and pages."""
    args = {"key": "Globex", "order": [{"field": "amount", "dir": "desc"}],
            "page": 2, "limit": 4, "doCount": 1}
    print("=" * 78)
    print("search as %s: %s" % (user.name, args))
    page, status = tessaly.search(user, "order", args)
    print("  status %s; page %s of %s rows a page, %s rows in all" % (
        status, page.page, page.limit, page.total))
    print(table(page.data))
    print()


def show_read_one(tessaly, sample):
    """One record by id: query right first, then the row-level conditions of
    the main table."""
    print("=" * 78)
    print("read one record")
    stranger = Dict(id=99, orgId="org9", name="stranger")
    for user, id in ((sample.bob, 2), (stranger, 2)):
        row, status = tessaly.query_one(user, "order", id)
        print("  %-8s order %d: status %s" % (user.name, id, status))
        if status == 200:
            print(table([row], limit=1))
        else:
            print("    %s" % row["message"])
    print()


def show_export(tessaly, user):
    """Every matching row to a spreadsheet; the file stays for a look."""
    print("=" * 78)
    args = {"where": {"field": "status", "op": "eq", "value": "paid"}}
    print("export as %s: %s" % (user.name, args))
    body, status = tessaly.export(user, "order", args)
    print("  status %s, written to %s" % (status, body["path"]))
    sheet = openpyxl.load_workbook(body["path"], read_only=True).active
    rows = list(sheet.iter_rows(values_only=True))
    print("  %d rows under the headers %s; the first ones:" % (len(rows) - 1, list(rows[0])))
    for row in rows[1:4]:
        print("    %s" % (list(row),))
    print()


def add_regional_user(db):
    """carol (id 3, org2) may query, update and delete orders, but her record
    writes reach only the orders of her own organisation."""
    role = builders.add_role(db, "regional")
    builders.add_user_role(db, 3, role)
    builders.grant_funcs(db, role, "order", "model",
                         ["queryEnabled", "updateEnabled", "deleteEnabled"])
    builders.grant_data(db, role, "orders", cond="o.orgId = $user.orgId")
    return Dict(id=3, orgId="org2", name="carol")


def show_create(tessaly, user):
    """The completion draws the next number of the user's organisation and
    takes the organisation and the creation time from the user and the clock,
    whatever the request says. Returns the new order's id."""
    print("=" * 78)
    data = {"customerId": 1, "deptId": 2, "amount": "42.00", "status": "new", "orgId": "org2"}
    print("create by %s: %s" % (user.name, data))
    row, status = tessaly.create(user, "order", data)
    print("  %s  id %s, orderNo %s, orgId %s, createdAt %s" % (
        status, row["id"], row["orderNo"], row["orgId"], row["createdAt"]))
    row, status = tessaly.create(user, "order", {"amount": "7.00"})
    print("  %s  id %s, orderNo %s (the next number)" % (status, row["id"], row["orderNo"]))
    print()
    return row["id"]


def show_refused_update(tessaly, user, order_id):
    """The guarded read applies the user's row-level condition: another
    organisation's order cannot be updated, the user's own can."""
    print("=" * 78)
    print("update by %s (row-level condition on orders: o.orgId = $user.orgId)" % user.name)
    for oid in (order_id, 2):
        row = tessaly.db.query_one("select orgId from orders where id = :id", id=oid)
        body, status = tessaly.update(user, "order", {"id": oid, "note": "checked by carol"})
        answer = body["message"] if status != 200 else "note now %r" % body["note"]
        print("  order %s of %s: %s  %s" % (oid, row["orgId"], status, answer))
    print()


def show_delete(tessaly, user, order_id):
    """A delete answers the row as it was read; a second one finds nothing."""
    print("=" * 78)
    print("delete by %s" % user.name)
    for _ in range(2):
        body, status = tessaly.delete(user, "order", order_id)
        answer = body["message"] if status != 200 else "deleted %s" % body["orderNo"]
        print("  order %s: %s  %s" % (order_id, status, answer))
    print()


def show_schema_sync(tessaly):
    """A column added to the demo table reaches the model's properties."""
    db = tessaly.db
    print("=" * 78)
    print("schema sync: a new column in orders, then the model's properties regenerated")
    before = {row.name: row.id for row in db.query("select * from _prop where model = 'order'")}
    alter = "alter table orders add column priority integer"
    print("\n  " + alter)
    db.execute(alter)
    print("  sync_model('order') ->", tessaly.sync_model("order"))
    tessaly.evict_cache("_prop")  # the host empties the cache after a sync
    rows = db.query("select * from _prop where model = 'order'")
    kept = sum(1 for row in rows if before.get(row.name) == row.id)
    print("  %d of %d properties kept with their ids; new:" % (kept, len(before)))
    for row in rows:
        if row.name not in before:
            print("    %s (column %s.%s, %s, shown as %r)"
                  % (row.name, row.table, row.column, row.dataType, row.displayName))
    print("  in the model's description after the eviction:",
          "priority" in tessaly.model_info("order").props)
    print()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        db, sample = build_database(os.path.join(tmp, "demo.db"))
        tessaly = Tessaly(db)
        print("query description:", QUERY, "\n")
        for user in (sample.alice, sample.bob):
            show(tessaly, user)
        show_search(tessaly, sample.alice)
        show_read_one(tessaly, sample)
        show_export(tessaly, sample.alice)
        carol = add_regional_user(db)
        created = show_create(tessaly, sample.alice)
        show_refused_update(tessaly, carol, created)
        show_delete(tessaly, sample.alice, created)
        show_schema_sync(tessaly)
        db.dispose()


if __name__ == "__main__":
    main()
