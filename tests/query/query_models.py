"""Business models over the sample tables (orders, customers, departments),
one builder per kind of model the query compiler must handle."""

from builders import add_model, add_model_table, add_prop


def plain_model(db):
    """customers without an alias; id selected, so no default order."""
    add_model(db, "cust_plain", "customers")
    add_prop(db, "cust_plain", "id", "customers", "id")
    add_prop(db, "cust_plain", "name", "customers", "name", searchEnabled=1)
    add_prop(db, "cust_plain", "city", "customers", "city", matchEnabled=1, filterEnabled=1)


def alias_model(db):
    """customers under the alias c, id not selected."""
    add_model(db, "cust_alias", "customers", alias="c")
    add_prop(db, "cust_alias", "name", "customers", "name")
    add_prop(db, "cust_alias", "city", "customers", "city")


def labelled_model(db):
    """Every selected column renamed: the default order falls back to id."""
    add_model(db, "cust_labels", "customers", alias="c")
    add_prop(db, "cust_labels", "customerName", "customers", "name")
    add_prop(db, "cust_labels", "town", "customers", "city")


def join_model(db):
    """A join table without join text (alias cu) and one with a stored join
    text holding a context variable; a property named with a dot."""
    add_model(db, "ord_join", "orders", alias="o")
    add_model_table(db, "ord_join", "customers", alias="cu", order=1)
    add_model_table(db, "ord_join", "departments",
                    join="left join departments d on d.id = o.deptId and d.code <> $user.orgId",
                    order=2)
    add_prop(db, "ord_join", "orderNo", "orders", "orderNo")
    add_prop(db, "ord_join", "custName", "customers", "name")
    add_prop(db, "ord_join", "d.code", "departments", "code")


def source_model(db):
    """An SQL source with a context variable; a property of a table that is
    not reflected still counts."""
    add_model(db, "ord_src", "orders", alias="v",
              sql="  select id, orderNo, amount, orgId from orders where orgId = $user.orgId \n")
    add_prop(db, "ord_src", "id", "orders", "id")
    add_prop(db, "ord_src", "orderNo", "orders", "orderNo")
    add_prop(db, "ord_src", "amount", "orders", "amount", orderEnabled=1, orderAsDefault=1)
    add_prop(db, "ord_src", "total", "nowhere", "amount")


def blank_source_model(db):
    """An SQL source of blanks only is no SQL source."""
    add_model(db, "ord_blank", "orders", alias="o", sql="   ")
    add_prop(db, "ord_blank", "orderNo", "orders", "orderNo")


def lookup_model(db):
    """Two lookups without model joins: one without transObjectName (and a
    blank in its column list), one with; search and match on the lookups."""
    add_model(db, "ord_lookup", "orders", alias="o")
    add_prop(db, "ord_lookup", "id", "orders", "id")
    add_prop(db, "ord_lookup", "deptId", "orders", "deptId", searchEnabled=1,
             transTable="departments.id", transColumns="name, code")
    add_prop(db, "ord_lookup", "customerId", "orders", "customerId", matchEnabled=1,
             exportEnabled=1, transTable="customers.id", transColumns="city,name",
             transObjectName="cust")


def as_model(db):
    """asEnabled: a column of the joined table (an expression for the main
    table) and a real column of the main table under another name."""
    add_model(db, "ord_as", "orders", alias="o")
    add_model_table(db, "ord_as", "customers",
                    join="left join customers on customers.id = o.customerId", order=1)
    add_prop(db, "ord_as", "orderNo", "orders", "orderNo")
    add_prop(db, "ord_as", "custCity", "orders", "city", asEnabled=1, searchEnabled=1,
             matchEnabled=1, filterEnabled=1, orderEnabled=1, orderAsDefault=1)
    add_prop(db, "ord_as", "number", "orders", "orderNo", asEnabled=1)


def group_model(db):
    add_model(db, "ord_group", "orders", alias="o", groupBy="  o.status \n", distinctEnabled=1)
    add_prop(db, "ord_group", "status", "orders", "status")


def where_model(db):
    """The model's own where (with a context variable) and order-by."""
    add_model(db, "ord_where", "orders", alias="o", where=" o.orgId = $user.orgId ",
              orderBy=" o.orderNo ")
    add_prop(db, "ord_where", "orderNo", "orders", "orderNo")
    add_prop(db, "ord_where", "amount", "orders", "amount", orderEnabled=1, orderAsDefault=1,
             orderDir=1)
