"""Business tables of the model-generation tests, and the _prop rows read
back by name."""

import sqlalchemy as sa

# The comment of items.user_name; only MariaDB reflects column comments.
USER_NAME_COMMENT = "Login name"


def create_items(db):
    """items(id, user_name, isActive, qty, price, createdAt, openAt) and
    owners(id, user_name, city, orgId)."""
    md = sa.MetaData()
    sa.Table("items", md,
             sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
             sa.Column("user_name", sa.String(40), comment=USER_NAME_COMMENT),
             sa.Column("isActive", sa.Integer),
             sa.Column("qty", sa.Integer),
             sa.Column("price", sa.Numeric(10, 2)),
             sa.Column("createdAt", sa.DateTime),
             sa.Column("openAt", sa.Time))
    sa.Table("owners", md,
             sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
             sa.Column("user_name", sa.String(40)),
             sa.Column("city", sa.String(40)),
             sa.Column("orgId", sa.String(40)))
    md.create_all(db.engine)
    db.reflect()


ITEM_COLUMNS = ["id", "user_name", "isActive", "qty", "price", "createdAt", "openAt"]


def comment_or(db, name):
    """The display name of items.user_name: its comment where the database
    keeps one, else `name`."""
    return USER_NAME_COMMENT if db.dialect_name == "mysql" else name


def prop_rows(db, model):
    """The model's _prop rows, by name."""
    rows = db.query("select * from _prop where model = :model order by id", model=model)
    names = [row.name for row in rows]
    assert len(names) == len(set(names)), names
    return {row.name: row for row in rows}
