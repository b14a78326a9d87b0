"""Result columns of a statement, found without running it.

``Session.query_meta`` asks its handle for the columns that a SELECT gives;
the handle's :class:`StatementDescriber` finds them:

* SQLite: the statement, wrapped as a sub-select that reads no rows and with
  every placeholder bound to None, becomes a temporary view; the view's
  declared column types are read and the view is dropped again.
* MariaDB through pymysql: the statement is prepared over the driver's
  binary protocol and closed again without being executed; the server's
  answer to the prepare lists the result columns.  Preparing waits only for
  the metadata locks of the tables the statement names; a wait longer than
  the handle's ``query_meta_lock_wait`` seconds raises TimeoutError.
* Any other database: the wrapped statement runs and the description of its
  empty result gives the columns.
"""

import itertools
import struct

from sqlalchemy import exc as sa_exc
from sqlalchemy import types as sa_types

from .sql_text import strip_tail

__all__ = ["Column", "StatementDescriber"]


class Column:
    """Description of one result column, as given by ``Session.query_meta``.

    ``type`` is a SQLAlchemy type instance (``NullType`` when the database does
    not say); ``comment`` is always None, result columns carry no comment.
    """

    __slots__ = ("name", "type", "comment")

    def __init__(self, name, type_=None, comment=None):
        self.name = name
        self.type = type_ if type_ is not None else sa_types.NullType()
        self.comment = comment

    def __repr__(self):
        return "Column(%r, %r)" % (self.name, self.type)


class StatementDescriber:
    """Describes statements for one Database handle, on its connections.

    Statement text is prepared the way the handle runs it (keyword rewrite,
    placeholders), and the lock wait is read from the handle at each call,
    so a value set on the handle holds from the next description on.
    """

    def __init__(self, db):
        self._db = db
        # Names of the temporary views on SQLite.
        self._view_names = itertools.count(1)
        # MariaDB through pymysql describes a statement by preparing it.
        self._by_prepare = (db.dialect_name == "mysql"
                            and db.engine.dialect.driver == "pymysql")
        if self._by_prepare:
            from sqlalchemy.dialects.mysql import pymysql as mysql_pymysql
            # Writes the placeholders as the "?" markers of a prepared statement.
            self._marker_dialect = mysql_pymysql.dialect(paramstyle="qmark")

    def columns(self, conn, sql):
        """Mapping result column name -> Column for the SELECT ``sql`` on the
        connection ``conn``, or None when it fails or has no columns (see
        Session.query_meta)."""
        if self._by_prepare:
            return self._columns_prepared(conn, sql)
        # The statement is wrapped as a sub-select that reads no rows, the way
        # the data-access core uses a model's SQL source (as a derived table),
        # and its placeholders are bound to None: the columns do not depend
        # on them.
        wrapped = "SELECT * FROM (\n%s\n) tessaly_meta LIMIT 0" % strip_tail(sql)
        try:
            clause, names = self._db._prepare_clause(wrapped)
            clause = clause.bindparams(**dict.fromkeys(names))
            if self._db.dialect_name == "sqlite":
                return self._columns_sqlite(conn, clause)
            return self._columns_generic(conn, clause)
        except sa_exc.SQLAlchemyError:
            return None

    def _columns_sqlite(self, conn, clause):
        # A temporary view exposes the declared type of every column taken
        # straight from a table; computed columns have none (NullType). A
        # view takes no parameters, so the None values are written as NULL.
        select = clause.compile(dialect=conn.dialect, compile_kwargs={"literal_binds": True})
        name = "tessaly_meta_%d" % next(self._view_names)
        conn.exec_driver_sql('CREATE TEMP VIEW "%s" AS %s' % (name, select))
        try:
            info = conn.exec_driver_sql('PRAGMA table_info("%s")' % name).all()
        finally:
            conn.exec_driver_sql('DROP VIEW IF EXISTS temp."%s"' % name)
        dialect = self._db.engine.dialect
        cols = {}
        for _cid, colname, decl, *_rest in info:
            try:
                type_ = dialect._resolve_type_affinity(decl or "")
            except Exception:  # an odd declared type: no type information
                type_ = sa_types.NullType()
            cols[colname] = Column(colname, type_)
        return cols or None

    def _columns_generic(self, conn, clause):
        result = conn.execute(clause)
        description = result.cursor.description if result.cursor is not None else None
        result.close()
        return self._described_columns(description)

    def _columns_prepared(self, conn, sql):
        # MariaDB evaluates a sub-select that has no table of its own (a
        # source such as "select (select count(*) from big)" or "select
        # sleep(9)") while it plans the statement around it, however few rows
        # the statement asks for. Preparing the statement through the binary
        # protocol gives its result columns without running any of it, and
        # the "?" markers of a prepared statement stand for the placeholders.
        # A prepare waits only for the metadata locks of the tables it names:
        # that wait is bounded for the prepare and the session's own setting
        # put back afterwards.
        import pymysql

        try:
            clause, _names = self._db._prepare_clause(strip_tail(sql))
            text = str(clause.compile(dialect=self._marker_dialect))
        except sa_exc.SQLAlchemyError:
            return None
        dbapi = conn.connection.dbapi_connection
        wait = int(self._db.query_meta_lock_wait)
        previous = conn.exec_driver_sql("SELECT @@SESSION.lock_wait_timeout").scalar()
        conn.exec_driver_sql("SET SESSION lock_wait_timeout = %d" % wait)
        try:
            description = _prepared_description(dbapi, text)
        except pymysql.err.OperationalError as error:
            if error.args and error.args[0] == _ER_LOCK_WAIT_TIMEOUT:
                raise TimeoutError("describing the statement waited more than %d s for a lock "
                                   "on its tables" % wait) from error
            return None
        except pymysql.err.MySQLError:
            return None
        finally:
            if dbapi.open:
                conn.exec_driver_sql("SET SESSION lock_wait_timeout = %d" % int(previous))
        return self._described_columns(description)

    def _described_columns(self, description):
        """Columns by name from a DB-API cursor description; None for none."""
        if not description:
            return None
        cols = {}
        for d in description:
            type_ = _mysql_type(d[1], d[3]) if self._db.dialect_name == "mysql" else None
            cols[d[0]] = Column(d[0], type_)
        return cols


# Type codes of pymysql's cursor description -> SQLAlchemy types.
def _mysql_type(code, size):
    from pymysql.constants import FIELD_TYPE as F
    if code == F.TINY and size == 1:
        return sa_types.Boolean()
    if code in (F.TINY, F.SHORT, F.LONG, F.LONGLONG, F.INT24, F.YEAR):
        return sa_types.Integer()
    if code in (F.DECIMAL, F.NEWDECIMAL):
        return sa_types.Numeric()
    if code in (F.FLOAT, F.DOUBLE):
        return sa_types.Float()
    if code == F.DATE:
        return sa_types.Date()
    if code in (F.DATETIME, F.TIMESTAMP):
        return sa_types.DateTime()
    if code == F.TIME:
        return sa_types.Time()
    if code in (F.VARCHAR, F.VAR_STRING, F.STRING):
        return sa_types.String()
    if code in (F.BLOB, F.TINY_BLOB, F.MEDIUM_BLOB, F.LONG_BLOB):
        return sa_types.Text()
    if code == F.JSON:
        return sa_types.JSON()
    if code == F.BIT:
        return sa_types.Boolean()
    return sa_types.NullType()


# MariaDB's "Lock wait timeout exceeded".
_ER_LOCK_WAIT_TIMEOUT = 1205


def _prepared_description(dbapi, sql):
    """The cursor description of ``sql`` as the server gives it when it
    prepares the statement (COM_STMT_PREPARE), on the pymysql connection
    ``dbapi``; the statement is closed again and never executed.  The
    server's refusal is raised as pymysql raises it."""
    from pymysql.constants import COMMAND
    from pymysql.protocol import FieldDescriptorPacket

    dbapi._execute_command(COMMAND.COM_STMT_PREPARE, sql)
    first = dbapi._read_packet()
    statement_id, columns, params = struct.unpack_from("<IHH", first._data, 1)
    try:
        # The parameter definitions, then the column definitions; each list
        # that is not empty ends with an EOF packet.
        if params:
            for _ in range(params):
                dbapi._read_packet()
            _expect_eof(dbapi._read_packet())
        description = [dbapi._read_packet(FieldDescriptorPacket).description()
                       for _ in range(columns)]
        if columns:
            _expect_eof(dbapi._read_packet())
    except BaseException:
        # The rest of the answer is unread: the connection cannot go on.
        dbapi._force_close()
        raise
    dbapi._execute_command(COMMAND.COM_STMT_CLOSE, struct.pack("<I", statement_id))
    return description


def _expect_eof(packet):
    if not packet.is_eof_packet():
        raise RuntimeError("unexpected answer of the server to a prepare")
