"""What a user would write instead of the module: the statement of model
"order" for the benchmark's user and request, built by hand with SQLAlchemy
Core and compiled for SQLite, or executed through Core; and the batch update
of the user's entries written with Core.

The construction knows the model and the user's permissions in advance (no
metadata is read or interpreted) and takes only the request's values from
the query description, so it is the cheapest fair form of the alternative.
It gives the same columns and labels, joins, conditions, order and paging as
``build_sql`` gives for ``fixture.PAGE_ARGS``; ``bench/run.py`` checks that
both statements return the same rows before it measures anything.
"""

import datetime

import sqlalchemy as sa
from sqlalchemy.dialects import sqlite

_DIALECT = sqlite.dialect()


def build_select(tables, user, args):
    """select() of one page of model "order" for ``user`` and ``args`` (the
    request shape of fixture.PAGE_ARGS)."""
    page, limit = args["page"], args["limit"]
    return build_ordered(tables, user, args).limit(limit).offset((page - 1) * limit)


def build_ordered(tables, user, args):
    """The same select() without paging: every matching row, in order."""
    orders = tables["orders"].alias("o")
    customers = tables["customers"]
    dept = tables["departments"].alias("dept")
    rg = tables["regions"].alias("rg")
    o = orders.c

    columns = [
        o.id, o.orderNo, o.customerId,
        customers.c.custName.label("customerName"), customers.c.custCity.label("customerCity"),
        o.deptId, dept.c.name.label("dept.name"), dept.c.code.label("dept.code"),
        o.amount, o.status, o.orgId, o.ownerId, o.region, o.priority, o.createdAt, o.updatedAt,
    ]
    joined = (orders
              .outerjoin(customers, customers.c.id == o.customerId)
              .outerjoin(dept, o.deptId == dept.c.id)
              .outerjoin(rg, rg.c.code == o.region))

    # Row-level permissions of the user's two roles.
    row_level = sa.and_(
        o.orgId == user.orgId,
        sa.or_(o.ownerId == user.id, o.priority <= user["level"]),
        sa.or_(rg.c.active == 1, rg.c.code.is_(None)),
    )
    # Free-text search over the searched properties and the matched one.
    key = args["key"]
    pattern = "%" + str(key) + "%"
    search = sa.or_(o.orderNo.like(pattern), customers.c.custName.like(pattern),
                    dept.c.name.like(pattern), o.orderNo == key)
    # The request's where tree: status in (...) and (amount >= x or priority <= y).
    status_leaf, either = args["where"]["and"]
    amount_leaf, priority_leaf = either["or"]
    where = sa.and_(o.status.in_(status_leaf["value"]),
                    sa.or_(o.amount >= amount_leaf["value"], o.priority <= priority_leaf["value"]))

    order = []
    for item in args["order"]:
        column = o[item["field"]]
        order.append(column.desc() if item["dir"] == "desc" else column.asc())
    order.append(o.id.desc())  # the model's default order

    return (sa.select(*columns).select_from(joined)
            .where(row_level, search, where)
            .order_by(*order))


def compile_select(tables, user, args):
    """The SQL text and bind values of ``build_select`` for SQLite."""
    compiled = build_select(tables, user, args).compile(dialect=_DIALECT)
    return str(compiled), compiled.params


def warm_path(tables, user, args):
    """What Core pays per execution when its compiled cache holds the
    statement: building the select and its cache key."""
    return build_select(tables, user, args)._generate_cache_key()


def execute_page(engine, tables, user, args):
    """One page of rows and the count of all matching rows, executed through
    Core (its compiled cache warm after the first call): the page's rows and
    the total."""
    ordered = build_ordered(tables, user, args)
    page, limit = args["page"], args["limit"]
    counted = sa.select(sa.func.count()).select_from(ordered.subquery())
    with engine.connect() as conn:
        rows = conn.execute(ordered.limit(limit).offset((page - 1) * limit)).all()
        total = conn.execute(counted).scalar()
    return rows, total


def entries_update(entries):
    """The UPDATE of the user's entries, built once: amount and note of one
    record and the update audit columns, for the record's id under the
    row-level condition (the user's organisation)."""
    c = entries.c
    return (sa.update(entries)
            .where(c.id == sa.bindparam("b_id"), c.orgId == sa.bindparam("b_org"))
            .values(amount=sa.bindparam("b_amount"), note=sa.bindparam("b_note"),
                    updatedBy=sa.bindparam("b_by"), updatedAt=sa.bindparam("b_at")))


def update_entries(engine, update, user, records):
    """``update`` (of entries_update) executed for every one of ``records``
    ({id, amount, note} each) in one transaction, rolled back unless every
    record was matched: the same all-or-nothing outcome as the module's
    update_many.  Gives the number of rows matched."""
    stamp = datetime.datetime.now()
    params = [{"b_id": r["id"], "b_org": user.orgId, "b_amount": r["amount"],
               "b_note": r["note"], "b_by": user.id, "b_at": stamp} for r in records]
    with engine.connect() as conn:
        trans = conn.begin()
        try:
            matched = conn.execute(update, params).rowcount
        except BaseException:
            trans.rollback()
            raise
        if matched == len(params):
            trans.commit()
        else:
            trans.rollback()
    return matched
