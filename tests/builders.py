"""Small composable builders of system-table rows and business tables.

Every builder writes through the handle (``db.add``), so the rows land in the
database under test; builders that change the schema re-read it with
``db.reflect()``.  ``build_sample`` assembles the shared sample described in
its docstring.
"""

import datetime
import types

import sqlalchemy as sa

from velmora.db.db import Dict

# Flags of a _prop row, all off unless a builder call turns them on.
PROP_FLAGS = (
    "asEnabled", "searchEnabled", "matchEnabled", "filterEnabled", "orderEnabled",
    "orderAsDefault", "orderDir", "exportEnabled", "validateEnabled",
    "createUserEnabled", "createOrgEnabled", "createTimeEnabled",
    "updateUserEnabled", "updateTimeEnabled",
)

ALL_OPS = ("queryEnabled", "exportEnabled", "createEnabled", "updateEnabled", "deleteEnabled")

_TYPES = {
    "int": sa.Integer, "bigint": sa.BigInteger, "str": lambda: sa.String(255),
    "text": sa.Text, "float": sa.Float, "decimal": lambda: sa.Numeric(12, 2),
    "bool": sa.Boolean, "date": sa.Date, "datetime": sa.DateTime, "time": sa.Time,
}


def create_table(db, name, columns):
    """Create business table ``name``.  ``columns`` maps a column name to a
    type name of ``_TYPES`` or a SQLAlchemy type; an integer autoincrement
    ``id`` primary key is added unless ``columns`` names ``id``.  Returns the
    reflected table."""
    md = sa.MetaData()
    cols = []
    if "id" not in columns:
        cols.append(sa.Column("id", sa.Integer, primary_key=True, autoincrement=True))
    for col, type_ in columns.items():
        if isinstance(type_, str):
            type_ = _TYPES[type_]()
        if col == "id":
            cols.append(sa.Column("id", type_, primary_key=True, autoincrement=True))
        else:
            cols.append(sa.Column(col, type_))
    sa.Table(name, md, *cols)
    md.create_all(db.engine)
    db.reflect()
    return db.tables[name]


def add_model(db, model, table, alias=None, sql=None, where=None, groupBy=None,
              orderBy=None, distinctEnabled=0, columns=None, displayName=None, **extra):
    """A _model row; returns the stored row."""
    row = dict(model=model, table=table, alias=alias, sql=sql, where=where,
               groupBy=groupBy, orderBy=orderBy, distinctEnabled=distinctEnabled,
               columns=columns, displayName=displayName or model)
    row.update(extra)
    return db.add("_model", row)


def add_column_model(db, model, table, columns, **fields):
    """A model over ``table`` (``fields`` as for add_model) with one property
    per name of ``columns``, each over the column of that name."""
    add_model(db, model, table, **fields)
    for name in columns:
        add_prop(db, model, name, table, name)


def add_model_table(db, model, table, alias=None, join=None, order=0, columns=None):
    """A _model_table row (a table joined into ``model``); returns the row."""
    return db.add("_model_table", dict(model=model, table=table, alias=alias, join=join,
                                       order=order, columns=columns))


def add_prop(db, model, name, table, column, **fields):
    """A _prop row.  Selected by default; every other flag off unless given;
    ``displayName`` defaults to the name.  Returns the stored row."""
    row = {"model": model, "name": name, "table": table, "column": column,
           "selectEnabled": 1, "displayName": name, "displayOrder": 0}
    row.update({flag: 0 for flag in PROP_FLAGS})
    row.update(fields)
    return db.add("_prop", row)


def add_role(db, name):
    """A _role row; returns its id."""
    return db.add("_role", {"name": name, "displayName": name})["id"]


def add_user_role(db, user_id, role_id):
    return db.add("_user_role", {"userId": user_id, "roleId": role_id})["id"]


def _find_or_add(db, table, **values):
    cond = " and ".join("%s = :%s" % (db.escape(k), k) for k in values)
    row = db.query_one("select id from %s where %s" % (db.escape(table), cond), **values)
    return row["id"] if row else db.add(table, values)["id"]


def grant_funcs(db, role_id, resource, type, funcKeys):
    """Grant the operations ``funcKeys`` on ``resource`` (of ``type``
    "model" or "func") to a role, creating the _resource and _acl_func rows
    that are missing.  Returns the _acl_func ids."""
    resource_id = _find_or_add(db, "_resource", resource=resource, type=type)
    ids = []
    for key in funcKeys:
        func_id = _find_or_add(db, "_acl_func", funcKey=key, resourceId=resource_id)
        db.add("_role_acl_func", {"roleId": role_id, "aclFuncId": func_id})
        ids.append(func_id)
    return ids


def grant_data(db, role_id, model, cond=None, join=None, order=0, name=None):
    """A row-level permission on ``model`` (a model or table name) granted
    to a role; returns the _acl_data id."""
    acl_id = db.add("_acl_data", {"cond": cond, "join": join, "model": model,
                                  "name": name or model, "order": order})["id"]
    db.add("_role_acl_data", {"roleId": role_id, "aclDataId": acl_id})
    return acl_id


def hide_prop(db, role_id, model, prop_name):
    """Withhold property ``prop_name`` of ``model`` from a role's users."""
    prop = db.query_one("select id from _prop where model = :model and name = :name",
                        model=model, name=prop_name)
    if not prop:
        raise LookupError("no property %s.%s" % (model, prop_name))
    return db.add("_role_prop", {"roleId": role_id, "propId": prop["id"]})["id"]


def add_dict(db, domain, items):
    """_dict rows of a domain: ``items`` is a list of (key, value) pairs,
    ordered as given."""
    db.add_many("_dict", [{"domain": domain, "key": k, "value": v, "order": i}
                          for i, (k, v) in enumerate(items)])


def add_seq(db, name, digits=4, timeFormat="", prefix=""):
    """A _seq sequence definition; returns its id."""
    return db.add("_seq", {"name": name, "digits": digits, "timeFormat": timeFormat,
                           "prefix": prefix})["id"]


def bound_number(db, number):
    """An integer of the request context as statements over ``db`` bind it:
    its decimal text on MariaDB, where a text compared with a number is read
    as a number; the integer itself elsewhere."""
    return number if db.dialect_name == "sqlite" else str(number)


def build_sample(db):
    """The shared sample: one business model over three tables, two users.

    Tables (ids generated in insertion order):
      departments(id, name, code)         1 Sales/S, 2 Support/P
      customers(id, name, city, orgId)    1 Acme (org1), 2 Globex (org2), 3 Initech (org1)
      orders(id, orderNo, customerId, deptId, amount, status, note, orgId, createdAt)
          1 A-001 Acme    Sales    100.00 new  org1
          2 A-002 Globex  Support  250.50 paid org2
          3 A-003 Initech Sales     75.25 paid org1
          4 A-004 Globex  Sales    400.00 new  org2

    Model "order": main table orders with alias "o", customers joined by a
    _model_table row ("left join customers on customers.id = o.customerId",
    order 1).  Properties: id (default order, descending), orderNo (search,
    match, export), customerId, customerName (customers.name, filter),
    deptId (lookup into departments: transTable "departments.id",
    transColumns "name,code", transObjectName "dept"; filter, export), amount
    (order, export), status (value dictionary "order_status", filter,
    export), note, orgId, createdAt (create-time audit).

    Users: alice (id 1, org1) has role "manager": query, export, create,
    update and delete on "order".  bob (id 2, org2) has role "clerk": query
    only, the property "note" hidden, and the row-level condition
    "o.orgId = $user.orgId" on the model "order" and on its table "orders".

    Also: _dict domain "order_status" (new -> New, paid -> Paid) and the
    sequence "order_no" (prefix "ORD", 4 digits).
    """
    create_table(db, "departments", {"name": "str", "code": "str"})
    create_table(db, "customers", {"name": "str", "city": "str", "orgId": "str"})
    create_table(db, "orders", {
        "orderNo": "str", "customerId": "int", "deptId": "int", "amount": "decimal",
        "status": "str", "note": "text", "orgId": "str", "createdAt": "datetime",
    })
    db.add_many("departments", [{"name": "Sales", "code": "S"}, {"name": "Support", "code": "P"}])
    db.add_many("customers", [
        {"name": "Acme", "city": "Lyon", "orgId": "org1"},
        {"name": "Globex", "city": "Oslo", "orgId": "org2"},
        {"name": "Initech", "city": "Graz", "orgId": "org1"},
    ])
    created = datetime.datetime(2024, 1, 2, 3, 4, 5)
    orders = [
        ("A-001", 1, 1, "100.00", "new", "org1"),
        ("A-002", 2, 2, "250.50", "paid", "org2"),
        ("A-003", 3, 1, "75.25", "paid", "org1"),
        ("A-004", 2, 1, "400.00", "new", "org2"),
    ]
    db.add_many("orders", [
        {"orderNo": no, "customerId": cust, "deptId": dept, "amount": amount,
         "status": status, "note": "note of " + no, "orgId": org, "createdAt": created}
        for no, cust, dept, amount, status, org in orders
    ])

    model = "order"
    add_model(db, model, "orders", alias="o", displayName="Orders")
    add_model_table(db, model, "customers", join="left join customers on customers.id = o.customerId",
                    order=1)
    add_prop(db, model, "id", "orders", "id", orderEnabled=1, orderAsDefault=1, orderDir=1)
    add_prop(db, model, "orderNo", "orders", "orderNo", searchEnabled=1, matchEnabled=1,
             exportEnabled=1, orderEnabled=1, autoGen="order_no")
    add_prop(db, model, "customerId", "orders", "customerId")
    add_prop(db, model, "customerName", "customers", "name", filterEnabled=1, searchEnabled=1)
    add_prop(db, model, "deptId", "orders", "deptId", filterEnabled=1, exportEnabled=1,
             transTable="departments.id", transColumns="name,code", transObjectName="dept")
    add_prop(db, model, "amount", "orders", "amount", orderEnabled=1, exportEnabled=1,
             dataType="string")
    add_prop(db, model, "status", "orders", "status", filterEnabled=1, exportEnabled=1,
             transDict="order_status")
    add_prop(db, model, "note", "orders", "note")
    add_prop(db, model, "orgId", "orders", "orgId", createOrgEnabled=1)
    add_prop(db, model, "createdAt", "orders", "createdAt", createTimeEnabled=1)

    alice = Dict(id=1, orgId="org1", name="alice")
    bob = Dict(id=2, orgId="org2", name="bob")
    manager = add_role(db, "manager")
    clerk = add_role(db, "clerk")
    add_user_role(db, alice.id, manager)
    add_user_role(db, bob.id, clerk)
    grant_funcs(db, manager, model, "model", ALL_OPS)
    grant_funcs(db, clerk, model, "model", ["queryEnabled"])
    hide_prop(db, clerk, model, "note")
    bob_cond = "o.orgId = $user.orgId"
    grant_data(db, clerk, model, cond=bob_cond, name="own organisation")
    grant_data(db, clerk, "orders", cond=bob_cond, name="own organisation (table)")

    add_dict(db, "order_status", [("new", "New"), ("paid", "Paid")])
    seq_id = add_seq(db, "order_no", digits=4, prefix="ORD")
    db.reflect()
    return types.SimpleNamespace(
        db=db, model=model, main_table="orders", alias="o",
        alice=alice, bob=bob, roles={"manager": manager, "clerk": clerk},
        bob_cond=bob_cond, seq_id=seq_id,
        order_ids=[1, 2, 3, 4], org1_order_ids=[1, 3], org2_order_ids=[2, 4],
    )
