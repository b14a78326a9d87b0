"""System tables of the data-access core.

``create_system_tables(db)`` creates the metadata, permission, dictionary and
sequence tables that ``velmora.db._tessaly`` reads and writes, on SQLite and
MariaDB, and re-reads the schema into ``db.tables``.  Column names are the
camel-case names the core's statements use; every table is keyed by an
autoincrement integer ``id``.  Flags are small integers (0/1), short names
are ``String(255)`` and SQL fragments or free text are ``Text``.
"""

import sqlalchemy as sa

__all__ = ["SYSTEM_TABLES", "system_metadata", "create_system_tables", "drop_all_tables"]


def _id():
    return sa.Column("id", sa.Integer, primary_key=True, autoincrement=True)


def _name(name):
    return sa.Column(name, sa.String(255))


def _text(name):
    return sa.Column(name, sa.Text)


def _int(name):
    return sa.Column(name, sa.Integer)


def _flag(name):
    return sa.Column(name, sa.SmallInteger)


def system_metadata():
    """A new MetaData holding the definitions of every system table."""
    md = sa.MetaData()

    # Business models: one row per model.
    sa.Table(
        "_model", md, _id(),
        _name("model"), _name("table"), _name("alias"),
        _text("where"), _text("groupBy"), _text("orderBy"),
        _text("sql"), _name("spName"), _text("spParams"),
        _flag("distinctEnabled"), _text("uiData"), _text("columns"),
        _name("displayName"),
    )
    # Tables joined into a model, sorted by `order`.
    sa.Table(
        "_model_table", md, _id(),
        _name("model"), _name("table"), _text("columns"), _name("alias"),
        _text("join"), _int("order"),
    )
    # Properties (fields) of a model.
    sa.Table(
        "_prop", md, _id(),
        _name("model"), _name("name"), _name("table"), _name("column"),
        _flag("asEnabled"), _name("dataType"), _name("displayName"), _int("displayOrder"),
        _flag("selectEnabled"), _flag("searchEnabled"), _flag("matchEnabled"),
        _flag("filterEnabled"), _flag("orderEnabled"), _flag("orderAsDefault"),
        _flag("orderDir"), _flag("exportEnabled"),
        _name("transTable"), _text("transColumns"), _name("transObjectName"),
        _name("transDict"), _name("transModel"),
        _text("defaultValue"), _name("autoGen"),
        _flag("validateEnabled"), _text("validateFailureMsg"),
        _flag("createUserEnabled"), _flag("createOrgEnabled"), _flag("createTimeEnabled"),
        _flag("updateUserEnabled"), _flag("updateTimeEnabled"),
    )
    # Roles and their members.
    sa.Table("_role", md, _id(), _name("name"), _name("displayName"))
    sa.Table("_user_role", md, _id(), _int("userId"), _int("roleId"))
    # Properties withheld from the users of a role.
    sa.Table("_role_prop", md, _id(), _int("roleId"), _int("propId"))
    # Operation permissions: resources (models, custom functions), their
    # operations, and the grants of operations to roles.
    sa.Table("_resource", md, _id(), _name("resource"), _name("type"))
    sa.Table("_acl_func", md, _id(), _name("funcKey"), _int("resourceId"))
    sa.Table("_role_acl_func", md, _id(), _int("roleId"), _int("aclFuncId"))
    # Row-level permissions and their grants to roles.
    sa.Table(
        "_acl_data", md, _id(),
        _text("cond"), _text("join"), _name("model"), _name("name"), _int("order"),
    )
    sa.Table("_role_acl_data", md, _id(), _int("roleId"), _int("aclDataId"))
    # Value dictionaries: one row per coded value of a domain.
    sa.Table(
        "_dict", md, _id(),
        _name("domain"), _name("key"), _name("value"), _int("order"),
    )
    # Numbering sequences and their per-organisation counters.
    sa.Table(
        "_seq", md, _id(),
        _name("name"), _int("digits"), _name("timeFormat"), _name("prefix"),
    )
    sa.Table(
        "_seq_value", md, _id(),
        _int("seqId"), _name("orgId"), sa.Column("value", sa.BigInteger),
    )
    return md


SYSTEM_TABLES = tuple(system_metadata().tables)


def create_system_tables(db):
    """Create the system tables that do not exist yet, then reflect."""
    system_metadata().create_all(db.engine)
    db.reflect()


def drop_all_tables(db):
    """Drop every view and table of the database (test databases only),
    then reflect (``db.tables`` ends empty)."""
    engine = db.engine
    inspector = sa.inspect(engine)
    with engine.begin() as conn:
        for view in inspector.get_view_names():
            conn.exec_driver_sql("DROP VIEW IF EXISTS " + db.escape(view))
    md = sa.MetaData()
    md.reflect(bind=engine)
    md.drop_all(engine)
    db.reflect()
