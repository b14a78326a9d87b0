"""Database handle of the host application.

The data-access core (``velmora.db._tessaly``) composes SQL as text and runs
every statement through a :class:`Database` handle and the :class:`Session`
objects it yields.  This module is that handle: a thin layer over SQLAlchemy
1.4 Core that keeps every dialect rule in one place.

Supported databases: SQLite (the embedded default, a file or in memory) and
MariaDB/MySQL through ``mysql+pymysql://``.

Statements
    Text with ``:name`` placeholders.  Bind values are keyword arguments named
    like their placeholders; a keyword the statement does not use is ignored,
    a placeholder without a value is an error.  The statement text is the
    first, positional-only argument, so no bind value can collide with it; the
    names ``session`` (all calls) and ``page``, ``limit``, ``do_count``
    (``query_page``) are taken by the calls themselves.

Result rows
    :class:`Row` objects keyed by the result label exactly as the statement
    wrote it (a label may contain a ".", e.g. ``"mt.table"``).

Dialect rules (all of them live here)
    * ``escape(name)`` quotes each "."-separated part of an identifier:
      ``"part"`` on SQLite, ```part``` on MariaDB; an embedded quote character
      is doubled.  ``escape(None)`` and ``escape("")`` give ``""`` so that an
      optional name (an empty alias) disappears from the composed text.
    * On SQLite a keyword written after a "." (``mt.table``, ``a.order``,
      ``a.join``) does not parse; before a statement runs, such a word is
      quoted (``mt."table"``).  The rewrite is done by a small tokenizer that
      leaves string literals, quoted identifiers and comments alone.  MariaDB
      needs no rewrite: a word after a "." is always an identifier there.
    * Colons inside string literals, quoted identifiers and comments are never
      taken for placeholders (``'12:30'`` is a plain literal).
    * MariaDB runs in its default SQL mode, where a double-quoted word is a
      string; the system writes result labels as ``expr as "label"``, which
      MariaDB accepts as an alias.  Names are never double-quoted on MariaDB.
    * ``in_clause`` with an empty list gives ``(SELECT NULL WHERE 1=0)``
      (``... FROM DUAL ...`` on MariaDB): ``x IN`` it matches nothing and
      ``x NOT IN`` it matches every row, as for any empty set.
    * Paging is ``LIMIT n OFFSET m`` with validated integers written into the
      text; counting wraps the statement in ``SELECT COUNT(*) ... FROM (...)``.

Transactions
    A call without a session runs in a short transaction of its own (committed
    at once for writes).  ``session()`` yields a :class:`Session` bound to one
    connection and one transaction: committed when the block ends normally,
    rolled back (and the error re-raised) when it raises, closed always.

    SQLite allows one writer at a time: while a session holds uncommitted
    writes on a file database, a write through another connection waits for
    the busy timeout and then fails.  An in-memory database has a single
    connection shared by everything, so calls made without a session, and
    sessions opened, while a session is open join that session's transaction
    (they neither commit nor roll back on their own); use a file database for
    independent transactions.
"""

import contextlib
import functools
import itertools
import operator
import re
import struct

import sqlalchemy as sa
from sqlalchemy import exc as sa_exc
from sqlalchemy import types as sa_types
from sqlalchemy.pool import QueuePool, StaticPool

__all__ = ["Dict", "Row", "Page", "Column", "Database", "Session"]


class Dict(dict):
    """A dict whose keys can also be read and written as attributes.

    Reading a missing key as an attribute raises AttributeError, so ``hasattr``
    and ``getattr(d, name, default)`` behave.  Keys that are names of dict
    methods (``get``, ``items``, ``keys``, ...) are only reachable by key.
    """

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def copy(self):
        return type(self)(self)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, dict.__repr__(self))


class Row(Dict):
    """One result row, keyed by the result labels in select-list order."""

    __slots__ = ()


class Page:
    """One page of a paged query.

    ``data`` lists the rows of page ``page`` (numbered from 1; empty past the
    last page), ``limit`` is the page size and ``total`` the number of rows of
    the whole query, or None when no count was asked for.
    """

    __slots__ = ("data", "page", "limit", "total")

    def __init__(self, data, page, limit, total=None):
        self.data = data
        self.page = page
        self.limit = limit
        self.total = total

    def __repr__(self):
        return "Page(page=%r, limit=%r, total=%r, rows=%d)" % (
            self.page, self.limit, self.total, len(self.data))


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


# ---------------------------------------------------------------------------
# SQL text handling

# Every SQLite keyword.  Quoting any of them after a "." is always correct;
# about sixty of them (TABLE, ORDER, JOIN, WHERE, GROUP, FROM, SELECT, ...)
# do not parse there at all.
_SQLITE_KEYWORDS = frozenset("""
ABORT ACTION ADD AFTER ALL ALTER ALWAYS ANALYZE AND AS ASC ATTACH AUTOINCREMENT
BEFORE BEGIN BETWEEN BY CASCADE CASE CAST CHECK COLLATE COLUMN COMMIT CONFLICT
CONSTRAINT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP
DATABASE DEFAULT DEFERRABLE DEFERRED DELETE DESC DETACH DISTINCT DO DROP EACH
ELSE END ESCAPE EXCEPT EXCLUDE EXCLUSIVE EXISTS EXPLAIN FAIL FILTER FIRST
FOLLOWING FOR FOREIGN FROM FULL GENERATED GLOB GROUP GROUPS HAVING IF IGNORE
IMMEDIATE IN INDEX INDEXED INITIALLY INNER INSERT INSTEAD INTERSECT INTO IS
ISNULL JOIN KEY LAST LEFT LIKE LIMIT MATCH MATERIALIZED NATURAL NO NOT NOTHING
NOTNULL NULL NULLS OF OFFSET ON OR ORDER OTHERS OUTER OVER PARTITION PLAN
PRAGMA PRECEDING PRIMARY QUERY RAISE RANGE RECURSIVE REFERENCES REGEXP REINDEX
RELEASE RENAME REPLACE RESTRICT RETURNING RIGHT ROLLBACK ROW ROWS SAVEPOINT
SELECT SET TABLE TEMP TEMPORARY THEN TIES TO TRANSACTION TRIGGER UNBOUNDED
UNION UNIQUE UPDATE USING VACUUM VALUES VIEW VIRTUAL WHEN WHERE WINDOW WITH
WITHOUT
""".split())

_NUMBER = re.compile(r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_BIND_NAME = re.compile(r"[A-Za-z_]\w*\Z")
# Most quoted identifiers that a handle keeps (see Database.escape).
_ESCAPED_NAMES = 4096
# "_0", "_1", ...: the endings of the placeholder names of short IN lists.
_INDEX_SUFFIXES = tuple("_%d" % i for i in range(256))


def _is_word_start(ch):
    return ch == "_" or ch.isalpha()


def _is_word_char(ch):
    return ch == "_" or ch == "$" or ch.isalnum()


def _scan_quoted(sql, i, quote, backslash):
    """Index just past the quoted token opened at ``sql[i]``.

    A doubled quote character stands for itself; with ``backslash`` a
    backslash escapes the next character (MariaDB string literals).  An
    unterminated token runs to the end of the text (the database reports it).
    """
    n = len(sql)
    j = i + 1
    while j < n:
        ch = sql[j]
        if backslash and ch == "\\":
            j += 2
            continue
        if ch == quote:
            if j + 1 < n and sql[j + 1] == quote:
                j += 2
                continue
            return j + 1
        j += 1
    return n


def rewrite_sql(sql, dialect, keywords_after_dot=True, protect_colons=True):
    """Adapt statement text to ``dialect`` ("sqlite" or "mysql").

    * SQLite: a keyword that follows a "." is quoted (``mt.order`` ->
      ``mt."order"``), when ``keywords_after_dot`` is set.
    * Both: with ``protect_colons``, a ":" inside a string literal, a quoted
      identifier or a comment is escaped for SQLAlchemy's ``text()`` so that
      it is not taken for a placeholder (``text()`` turns ``\\:`` back into
      ``:``).

    Everything else is copied unchanged.
    """
    mysql = dialect == "mysql"
    quote_kw = keywords_after_dot and dialect == "sqlite"
    out = []
    n = len(sql)
    i = 0
    after_dot = False

    def protected(token):
        return token.replace(":", "\\:") if protect_colons else token

    while i < n:
        ch = sql[i]
        if ch == "'" or ch == '"' or ch == "`":
            # '...' is a string everywhere; "..." is an identifier on SQLite
            # and a string on MariaDB; `...` is an identifier on both.
            backslash = mysql and ch != "`"
            j = _scan_quoted(sql, i, ch, backslash)
            out.append(protected(sql[i:j]))
            after_dot = False
            i = j
        elif ch == "[" and not mysql:
            j = sql.find("]", i + 1)
            j = n if j < 0 else j + 1
            out.append(protected(sql[i:j]))
            after_dot = False
            i = j
        elif ch == "-" and sql.startswith("--", i) or ch == "#" and mysql:
            j = sql.find("\n", i)
            j = n if j < 0 else j
            out.append(protected(sql[i:j]))
            i = j
        elif ch == "/" and sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(protected(sql[i:j]))
            i = j
        elif _is_word_start(ch):
            j = i + 1
            while j < n and _is_word_char(sql[j]):
                j += 1
            word = sql[i:j]
            if after_dot and quote_kw and word.upper() in _SQLITE_KEYWORDS:
                out.append('"' + word + '"')
            else:
                out.append(word)
            after_dot = False
            i = j
        elif ch.isdigit() or ch == "." and i + 1 < n and sql[i + 1].isdigit():
            m = _NUMBER.match(sql, i)
            j = m.end() if m else i + 1
            # A number glued to letters (1e, 0x1F) is copied as one token.
            while j < n and _is_word_char(sql[j]):
                j += 1
            out.append(sql[i:j])
            after_dot = False
            i = j
        elif ch == ":" and i + 1 < n and _is_word_char(sql[i + 1]):
            # A placeholder: its name is never a keyword to rewrite.
            j = i + 1
            while j < n and _is_word_char(sql[j]):
                j += 1
            out.append(sql[i:j])
            after_dot = False
            i = j
        elif ch == ".":
            out.append(ch)
            after_dot = True
            i += 1
        elif ch.isspace():
            out.append(ch)
            i += 1
        else:
            out.append(ch)
            after_dot = False
            i += 1
    return "".join(out)


# Statement shapes.  The condition parser numbers its bind names afresh for
# every request (qf_1, qf_2, ...), so two requests of the same form give two
# texts that differ only in placeholder names.  Each distinct text would cost
# a keyword rewrite, a text() parse and an SQLAlchemy compilation of its own.
# The shape of a text is the text with its placeholders renamed to
# tessaly_b0, tessaly_b1, ... in order of first appearance; texts of one shape
# share one prepared clause, and each text keeps the plan that maps the
# clause's bind names back to its own placeholder names.
#
# A placeholder is renamed only where the statement itself takes it for one:
# outside string literals, quoted identifiers and comments (scanned exactly as
# rewrite_sql scans them), with neither a word character, ":" nor "\" before
# its colon and neither ":" nor a word character after its name, which is
# where text() finds a bind parameter both before and after rewrite_sql.
# Any other ":name" keeps its name, so it is bound by that name as before.
#
# The scanner matches, from where the last match ended, everything up to the
# next placeholder (a run of literals, comments, other text and colons that
# start no placeholder) and then that placeholder, if any.  The run is
# matched inside a lookahead and taken through a back-reference, which makes
# it atomic: the scan never backtracks, one pass over the text.
_SHAPE_PREFIX = "tessaly_b"
_SHAPE_OTHER = (r"|--[^\n]*|/\*[\s\S]*?(?:\*/|\Z)|-(?!-)|/(?!\*)"
                r"|(?<=[:\w\\]):|:(?!\w+(?![:\w]))")
_SHAPE_SQLITE_RUN = (r"'[^']*(?:''[^']*)*'?"
                     r'|"[^"]*(?:""[^"]*)*"?'
                     r"|`[^`]*(?:``[^`]*)*`?"
                     r"|\[[^\]]*\]?"
                     r"|[^'\"`\[\-/:]+" + _SHAPE_OTHER)
_SHAPE_MYSQL_RUN = (r"'(?:[^'\\]|\\[\s\S]?|'')*'?"
                    r'|"(?:[^"\\]|\\[\s\S]?|"")*"?'
                    r"|`[^`]*(?:``[^`]*)*`?"
                    r"|#[^\n]*"
                    r"|[^'\"`#\-/:]+" + _SHAPE_OTHER)


def _shape_scanner(run):
    return re.compile(r"(?=(?P<run>(?:%s)*))(?P=run)(?::(?P<name>\w+))?" % run)


_SHAPE_SQLITE = _shape_scanner(_SHAPE_SQLITE_RUN)
_SHAPE_MYSQL = _shape_scanner(_SHAPE_MYSQL_RUN)


def statement_shape(sql, dialect):
    """(shape, names): ``sql`` with its placeholders renamed to
    ``tessaly_b<i>``, and the original names in the order of ``i``; or
    (``sql``, ()) when nothing is renamed.  See the notes above."""
    if ":" not in sql or _SHAPE_PREFIX in sql:
        return sql, ()
    scanner = _SHAPE_MYSQL if dialect == "mysql" else _SHAPE_SQLITE
    pieces = []
    renamed = {}
    last = 0
    for m in scanner.finditer(sql):
        name = m.group("name")
        if name is None:
            continue
        canonical = renamed.get(name)
        if canonical is None:
            canonical = renamed[name] = _SHAPE_PREFIX + str(len(renamed))
        start = m.start("name")
        pieces.append(sql[last:start])
        pieces.append(canonical)
        last = start + len(name)
    if not renamed:
        return sql, ()
    pieces.append(sql[last:])
    return "".join(pieces), tuple(renamed)


def _strip_tail(sql):
    return sql.rstrip().rstrip(";").rstrip()


def _as_table_name(table):
    return table if isinstance(table, str) else table.name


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


def _check_session(db, session):
    """The connection of ``session`` (None for no session)."""
    if not session:
        return None
    if not isinstance(session, Session):
        raise TypeError("session must be a Session of this Database or None, not %s"
                        % type(session).__name__)
    if session._db is not db:
        raise ValueError("session belongs to another Database")
    if session._conn is None:
        raise ValueError("session is closed")
    return session._conn


class Database:
    """Database handle over one SQLAlchemy engine.

    ``Database(url)`` with ``url`` an SQLAlchemy URL: ``sqlite:///path`` (a
    file), ``sqlite://`` (in memory, the default) or
    ``mysql+pymysql://user@host/db?charset=utf8mb4``.  Extra keyword arguments
    go to ``create_engine``.  The tables of the database are reflected into
    ``tables`` at construction (``reflect=False`` skips it).
    """

    # The handle writes identifiers through escape() on every dialect; no
    # finished text needs a further pass (see escape_sql).
    force_escape_sql = False

    def __init__(self, url="sqlite://", *, reflect=True, statement_cache_size=512, **engine_kw):
        url_obj = sa.engine.make_url(url)
        self._single_connection = False
        # Connections of the open sessions, innermost last (used only when the
        # whole database is one connection).
        self._session_conns = []
        backend = url_obj.get_backend_name()
        kw = {"future": True,
              # Keep labels such as "mt.table" whole on SQLite.
              "execution_options": {"sqlite_raw_colnames": True}}
        if backend == "sqlite":
            database = url_obj.database or ""
            in_memory = database in ("", ":memory:") or "mode=memory" in str(url_obj)
            kw["connect_args"] = {"check_same_thread": False}
            # One shared connection keeps an in-memory database alive; a file
            # database gets a real pool instead of a connection per call.
            kw["poolclass"] = StaticPool if in_memory else QueuePool
            self._single_connection = in_memory
        elif backend == "mysql":
            kw["pool_pre_ping"] = True
            kw["pool_recycle"] = 3600
        kw.update(engine_kw)
        self.engine = sa.create_engine(url_obj, **kw)
        self.dialect_name = self.engine.dialect.name
        self._quote = "`" if self.dialect_name == "mysql" else '"'
        self._escaped = {}
        if self.dialect_name == "mysql":
            self._empty_in = "(SELECT NULL FROM DUAL WHERE 1=0)"
        else:
            self._empty_in = "(SELECT NULL WHERE 1=0)"
        self._prepare = functools.lru_cache(maxsize=statement_cache_size)(self._prepare_text)
        self._prepare_shape = functools.lru_cache(maxsize=statement_cache_size)(
            self._prepare_clause)
        self._update_statement = functools.lru_cache(maxsize=statement_cache_size)(
            self._compile_update)
        self._meta_names = itertools.count(1)
        # MariaDB through pymysql describes a statement by preparing it.
        self._describes_by_prepare = (self.dialect_name == "mysql"
                                      and self.engine.dialect.driver == "pymysql")
        if self._describes_by_prepare:
            from sqlalchemy.dialects.mysql import pymysql as mysql_pymysql
            self._marker_dialect = mysql_pymysql.dialect(paramstyle="qmark")
        self.metadata = sa.MetaData()
        self.tables = {}
        if reflect:
            self.reflect()

    def __repr__(self):
        return "Database(%r)" % (self.engine.url.render_as_string(hide_password=True),)

    def dispose(self):
        """Close every pooled connection."""
        self.engine.dispose()

    # -- statements ---------------------------------------------------------

    def _prepare_clause(self, sql):
        """Compile-ready ``text()`` clause of ``sql`` and its placeholder names."""
        clause = sa.text(rewrite_sql(sql, self.dialect_name))
        return clause, tuple(clause._bindparams)

    def _prepare_text(self, sql):
        """The clause shared by the texts of the shape of ``sql`` and the bind
        plan of ``sql``: pairs (bind name of the clause, name of the keyword
        argument that gives its value).  Cached per text; the clause is
        cached per shape (see statement_shape)."""
        if not isinstance(sql, str):
            raise TypeError("sql must be a str, not %s" % type(sql).__name__)
        shape, renamed = statement_shape(sql, self.dialect_name)
        clause, names = self._prepare_shape(shape)
        if not renamed:
            return clause, tuple((n, n) for n in names)
        original = {_SHAPE_PREFIX + str(i): name for i, name in enumerate(renamed)}
        return clause, tuple((n, original.get(n, n)) for n in names)

    def _run(self, conn, sql, params):
        clause, plan = self._prepare(sql)
        if not plan:
            return conn.execute(clause)
        values = {}
        renamed = False
        for bind, name in plan:
            if bind != name:
                renamed = True
                if name not in params:
                    # Let the statement's own clause report the missing
                    # value under the statement's own placeholder name.
                    return self._run_unshared(conn, sql, params)
            if name in params:
                values[bind] = params[name]
        if not renamed:
            return conn.execute(clause, values)
        try:
            return conn.execute(clause, values)
        except sa_exc.StatementError as error:
            # Report the statement as written, not its shape.
            self._restore_names(error, conn, sql, plan)
            raise

    def _run_unshared(self, conn, sql, params):
        clause, names = self._prepare_clause(sql)
        return conn.execute(clause, {k: params[k] for k in names if k in params})

    def _restore_names(self, error, conn, sql, plan):
        clause, _names = self._prepare_clause(sql)
        try:
            error.statement = str(clause.compile(dialect=conn.dialect))
        except Exception:  # keep the shape's text rather than hide the error
            return
        if isinstance(error.params, dict):
            original = dict(plan)
            error.params = {original.get(k, k): v for k, v in error.params.items()}

    @staticmethod
    def _rows(result):
        if not result.returns_rows:
            return []
        keys = tuple(result.keys())
        return [Row(zip(keys, r)) for r in result]

    @contextlib.contextmanager
    def _connection(self, session, write):
        conn = _check_session(self, session)
        if conn is None and self._single_connection and self._session_conns:
            conn = self._session_conns[-1]
        if conn is not None:
            yield conn
        elif write:
            with self.engine.begin() as conn:
                yield conn
        else:
            with self.engine.connect() as conn:
                yield conn

    def query(self, sql, /, session=None, **params):
        """All rows of ``sql`` as a list of Row (empty list when none)."""
        with self._connection(session, False) as conn:
            return self._rows(self._run(conn, sql, params))

    def query_one(self, sql, /, session=None, **params):
        """The first row of ``sql`` as a Row, or None."""
        with self._connection(session, False) as conn:
            result = self._run(conn, sql, params)
            if not result.returns_rows:
                return None
            keys = tuple(result.keys())
            first = result.first()
            return None if first is None else Row(zip(keys, first))

    def execute(self, sql, /, session=None, **params):
        """Run a statement that returns no rows; gives its row count."""
        with self._connection(session, True) as conn:
            return self._run(conn, sql, params).rowcount

    @staticmethod
    def _page_args(page, limit):
        try:
            page = int(page)
            limit = int(limit)
        except (TypeError, ValueError, OverflowError):
            raise ValueError("page and limit must be whole numbers, got page=%r, limit=%r"
                             % (page, limit)) from None
        if page < 1:
            raise ValueError("page must be 1 or more (pages are numbered from 1), got %d" % page)
        if limit < 0:
            raise ValueError("limit must not be negative, got %d" % limit)
        if (page - 1) * limit > 2 ** 62 or limit > 2 ** 62:
            raise ValueError("page %d with limit %d is out of range" % (page, limit))
        return page, limit

    def query_page(self, sql, /, page=1, limit=20, do_count=1, session=None, **params):
        """One page of ``sql``: a Page whose ``data`` holds rows
        ``(page-1)*limit`` .. ``page*limit-1``; ``total`` is counted only when
        ``do_count`` is true.  ``page`` and ``limit`` are converted with int();
        a page below 1 or a negative limit is a ValueError."""
        page, limit = self._page_args(page, limit)
        with self._connection(session, False) as conn:
            data = self._rows(self._run(conn, self.sql_page(sql, page, limit), params))
            total = None
            if do_count:
                total = self._run(conn, self.sql_count(sql), params).scalar()
        return Page(data, page, limit, total)

    # -- writes ---------------------------------------------------------------

    def _table(self, table):
        """The reflected table ``table`` (a name or a Table).

        A name missing from ``tables`` is reflected on its own once and kept;
        an unknown table raises sqlalchemy.exc.NoSuchTableError.
        """
        if isinstance(table, sa.Table):
            return table
        t = self.tables.get(table)
        if t is None:
            with self._connection(None, False) as conn:
                t = sa.Table(table, sa.MetaData(), autoload_with=conn)
            self.tables[table] = t
        return t

    @staticmethod
    def _columns_of(t, row, skip=()):
        """The entries of ``row`` whose keys are columns of ``t`` (a key that
        is not text names no column), without those named in ``skip``."""
        c = t.c
        return {k: v for k, v in row.items() if isinstance(k, str) and k in c and k not in skip}

    def _insert(self, conn, t, row):
        values = self._columns_of(t, row)
        result = conn.execute(t.insert(), values) if values else conn.execute(t.insert())
        pk_cols = list(t.primary_key.columns)
        pk = result.inserted_primary_key
        if pk_cols and pk is not None and all(v is not None for v in pk):
            cond = sa.and_(*[col == v for col, v in zip(pk_cols, pk)])
            stored = conn.execute(sa.select(t).where(cond)).first()
            if stored is not None:
                return Row(stored._mapping)
        return Row(values)

    def add(self, table, row, session=None):
        """Insert ``row`` (only the keys that are columns of ``table``) and
        return the stored row as read back, generated ``id`` included."""
        t = self._table(table)
        with self._connection(session, True) as conn:
            return self._insert(conn, t, row)

    def add_many(self, table, rows, session=None):
        """Insert every mapping of ``rows`` (columns only) in one transaction;
        returns the number of rows written (0 for an empty batch)."""
        t = self._table(table)
        rows = list(rows)
        if not rows:
            return 0
        batches = []
        for row in rows:
            values = self._columns_of(t, row)
            key = tuple(values)
            if batches and batches[-1][0] == key:
                batches[-1][1].append(values)
            else:
                batches.append((key, [values]))
        with self._connection(session, True) as conn:
            for key, values in batches:
                if key:
                    conn.execute(t.insert(), values)
                else:
                    for _ in values:
                        conn.execute(t.insert())
        return len(rows)

    def _compile_update(self, t, keys, names):
        """``UPDATE t SET <names> WHERE <keys>`` compiled for this handle's
        dialect: (text, positional, plan), the plan giving for each
        placeholder, in the order the text expects them, its bind name, the
        row key whose value it takes and the bind processor of the column's
        type (None when the value goes to the driver as it is)."""
        c = t.c
        key_binds = [("_key_%d" % i, k) for i, k in enumerate(keys)]
        value_binds = [("_val_%d" % i, k) for i, k in enumerate(names)]
        stmt = (t.update()
                .where(sa.and_(*[c[k] == sa.bindparam(b) for b, k in key_binds]))
                .values({c[k]: sa.bindparam(b) for b, k in value_binds}))
        dialect = self.engine.dialect
        compiled = stmt.compile(dialect=dialect)
        source = dict(key_binds + value_binds)
        order = compiled.positiontup if compiled.positional else list(source)
        plan = tuple((b, source[b], compiled.binds[b].type.dialect_impl(dialect)
                      .bind_processor(dialect)) for b in order)
        return compiled.string, compiled.positional, plan

    def _update_parameters(self, sql, positional, plan, rows):
        """The parameter sets of ``rows`` for a statement of _compile_update:
        each value through its type's bind processor, as SQLAlchemy binds
        it, and an error of a processor reported as SQLAlchemy reports it."""
        row_keys = [k for _b, k, _p in plan]
        processed = [(i, p) for i, (_b, _k, p) in enumerate(plan) if p is not None]
        names = [b for b, _k, _p in plan]
        params = []
        for row in rows:
            values = [row[k] for k in row_keys]
            try:
                for i, process in processed:
                    values[i] = process(values[i])
            except Exception as error:
                raise sa_exc.DBAPIError.instance(
                    sql, dict(zip(names, values)), error, self.engine.dialect.dbapi.Error,
                    hide_parameters=self.engine.hide_parameters,
                    dialect=self.engine.dialect) from error
            params.append(tuple(values) if positional else dict(zip(names, values)))
        return params

    def _update_rows(self, conn, t, rows, keys):
        """Update each of ``rows`` in ``t``, matched on the columns ``keys``,
        with its other column keys; gives the number of rows matched.

        Adjacent rows that set the same columns go to the driver as one
        statement run for all their parameter sets (executemany); the
        statement is compiled once per table, keys and columns, and the
        values are bound as SQLAlchemy binds them.  The rows keep their
        order, so of two rows that set one column of the same record the
        later one still wins; which rows those are, the database decides
        (types, collations), so rows are never regrouped across others.  A
        row that sets no column is passed over and ends no run."""
        c = t.c
        for k in keys:
            if not isinstance(k, str) or k not in c:
                raise ValueError("key %r is not a column of table %r" % (k, t.name))
        for n, row in enumerate(rows):
            for k in keys:
                if k not in row:
                    raise ValueError("row %d has no value for key %r" % (n, k))
        keys = tuple(keys)
        settable = [k for k in c.keys() if k not in keys]
        # The columns a row sets, in table order, found once per distinct
        # sequence of keys (a key that is not text names no column).
        found = {}

        def columns_set(row):
            carried = tuple(row)
            names = found.get(carried)
            if names is None:
                names = found[carried] = tuple(k for k in settable if k in row)
            return names

        sets = ((columns_set(row), row) for row in rows)
        count = 0
        for names, run in itertools.groupby((s for s in sets if s[0]), operator.itemgetter(0)):
            sql, positional, plan = self._update_statement(t, keys, names)
            params = self._update_parameters(sql, positional, plan, (row for _n, row in run))
            count += conn.exec_driver_sql(sql, params).rowcount
        return count

    def merge(self, table, row, session=None):
        """Update the row of ``table`` whose ``id`` is ``row["id"]`` with the
        other column keys of ``row``; returns the number of rows matched
        (0 when ``row`` sets no column)."""
        t = self._table(table)
        if "id" not in row:
            raise ValueError("merge needs the 'id' of the row to update")
        with self._connection(session, True) as conn:
            return self._update_rows(conn, t, [row], ["id"])

    def update_many(self, table, rows, keys=None, session=None):
        """Update each mapping of ``rows``, matched on the columns ``keys``
        (``["id"]`` by default), with its other column keys; one transaction.
        A row without a value for a key is a ValueError and nothing is
        written.  Returns the number of rows matched."""
        t = self._table(table)
        if keys is None:
            keys = ["id"]
        elif isinstance(keys, str):
            keys = [keys]
        else:
            keys = list(keys)
        if not keys:
            raise ValueError("update_many needs at least one key column")
        rows = list(rows)
        with self._connection(session, True) as conn:
            return self._update_rows(conn, t, rows, keys)

    def delete(self, table, id, session=None):
        """Delete the row of ``table`` whose ``id`` is ``id``; gives the row count."""
        t = self._table(table)
        with self._connection(session, True) as conn:
            return conn.execute(t.delete().where(t.c.id == id)).rowcount

    # -- sessions -------------------------------------------------------------

    @contextlib.contextmanager
    def session(self):
        """A Session on one connection and transaction: committed when the
        block ends normally, rolled back (error re-raised) when it raises.

        On a database that is one connection (in memory), a session opened
        while another is open joins that one's transaction: it neither
        commits nor rolls back on its own, and an error leaves it unchanged
        for the outer block to roll back."""
        if self._single_connection and self._session_conns:
            sess = Session(self, self._session_conns[-1])
            try:
                yield sess
            finally:
                sess._conn = None
            return
        conn = self.engine.connect()
        try:
            trans = conn.begin()
            sess = Session(self, conn)
            self._session_conns.append(conn)
            try:
                yield sess
            except BaseException:
                trans.rollback()
                raise
            else:
                trans.commit()
            finally:
                sess._conn = None
                self._session_conns.remove(conn)
        finally:
            conn.close()

    # -- schema -----------------------------------------------------------------

    def reflect(self, extend_existing=True, views=False):
        """Re-read the database schema into fresh MetaData and a new mapping
        of its tables, and put that mapping in place as ``tables`` in one
        step (a dropped table or column is gone afterwards).  Other threads
        that read ``tables`` meanwhile see the old mapping or the new one,
        never an empty or partly filled one; when the re-read fails,
        ``tables`` stays as it was.  An empty mapping that a caller put in
        place to have it refilled is filled instead, in one step too.
        Returns the mapping that ``tables`` then holds."""
        md = sa.MetaData()
        with self._connection(None, False) as conn:
            md.reflect(bind=conn, extend_existing=extend_existing, views=views)
        fresh = {t.name: t for t in md.tables.values()}
        self.metadata = md
        target = self.tables
        if type(target) is dict and not target:
            target.update(fresh)
            return target
        self.tables = fresh
        return fresh

    def text_length_limit(self, table, column):
        """The most characters that the database stores in text column
        ``column`` of table ``table``: the length of the column's reflected
        type.  None when the database keeps any length there (SQLite does not
        enforce a declared length), when the type has no length (TEXT), and
        when the table or the column is not reflected."""
        if self.dialect_name == "sqlite":
            return None
        t = self.tables.get(table)
        if t is None or not isinstance(column, str) or column not in t.c:
            return None
        return getattr(t.c[column].type, "length", None)

    # -- dialect helpers ----------------------------------------------------

    def escape(self, name):
        """Quoted form of an identifier: each "."-separated part quoted
        ("x" on SQLite, `x` on MariaDB), embedded quote characters doubled.
        None and "" give "" (an absent optional name); an empty part such as
        in "a..b" is a ValueError."""
        # The statement builders quote the same few names over and over:
        # the quoted form of a plain text is kept (the mapping is bounded).
        if type(name) is str:
            quoted = self._escaped.get(name)
            if quoted is not None:
                return quoted
        if name is None or name == "":
            return ""
        if not isinstance(name, str):
            raise TypeError("identifier must be a str, not %s" % type(name).__name__)
        q = self._quote
        parts = name.split(".")
        if "" in parts:
            raise ValueError("empty part in identifier %r" % name)
        quoted = ".".join(q + p.replace(q, q + q) + q for p in parts)
        if type(name) is str:
            if len(self._escaped) >= _ESCAPED_NAMES:
                self._escaped.clear()
            self._escaped[name] = quoted
        return quoted

    def in_clause(self, key, values):
        """Placeholder list for ``IN``: ``("(:key_0, :key_1)", {"key_0": v0,
        "key_1": v1})``.  An empty ``values`` gives an empty sub-select (see the
        module notes) and no bind values."""
        if not isinstance(key, str) or not _BIND_NAME.match(key):
            raise ValueError("in_clause key must be a plain name, got %r" % (key,))
        if values is None or isinstance(values, (str, bytes)):
            raise TypeError("in_clause values must be a collection, not %s"
                            % type(values).__name__)
        values = list(values)
        count = len(values)
        if not count:
            return self._empty_in, {}
        if count <= len(_INDEX_SUFFIXES):
            suffixes = _INDEX_SUFFIXES[:count]
        else:
            suffixes = ["_%d" % i for i in range(count)]
        names = list(map(key.__add__, suffixes))
        return "(:" + ", :".join(names) + ")", dict(zip(names, values))

    def sql_page(self, sql, page, limit):
        """``sql`` restricted to page ``page`` (from 1) of ``limit`` rows."""
        page, limit = self._page_args(page, limit)
        return "%s\nLIMIT %d OFFSET %d" % (_strip_tail(sql), limit, (page - 1) * limit)

    def sql_count(self, sql):
        """A statement counting the rows of ``sql`` (one column, ``total``)."""
        return "SELECT COUNT(*) AS total FROM (\n%s\n) tessaly_count" % (_strip_tail(sql),)

    def is_mssql(self):
        return False

    def escape_sql(self, sql):
        """Hook for dialects whose finished SQL fragments need rewriting before
        use (read when ``force_escape_sql`` is true).  Nothing needs it here:
        the SQLite keyword rewrite is applied when a statement runs.  Returns
        ``sql`` unchanged."""
        return sql

    # -- metadata of a statement -----------------------------------------------

    # Most seconds that describing a statement on MariaDB waits for the
    # metadata locks of the tables it names (an ALTER TABLE waiting behind an
    # open transaction holds every new reader of that table back).
    query_meta_lock_wait = 5

    def _query_meta(self, conn, sql):
        if self._describes_by_prepare:
            return self._query_meta_prepared(conn, sql)
        # The statement is wrapped as a sub-select that reads no rows, the way
        # the data-access core uses a model's SQL source (as a derived table),
        # and its placeholders are bound to None: the columns do not depend
        # on them.
        wrapped = "SELECT * FROM (\n%s\n) tessaly_meta LIMIT 0" % _strip_tail(sql)
        try:
            clause, names = self._prepare_clause(wrapped)
            clause = clause.bindparams(**dict.fromkeys(names))
            if self.dialect_name == "sqlite":
                return self._query_meta_sqlite(conn, clause)
            return self._query_meta_generic(conn, clause)
        except sa_exc.SQLAlchemyError:
            return None

    def _query_meta_sqlite(self, conn, clause):
        # A temporary view exposes the declared type of every column taken
        # straight from a table; computed columns have none (NullType). A
        # view takes no parameters, so the None values are written as NULL.
        select = clause.compile(dialect=conn.dialect, compile_kwargs={"literal_binds": True})
        name = "tessaly_meta_%d" % next(self._meta_names)
        conn.exec_driver_sql('CREATE TEMP VIEW "%s" AS %s' % (name, select))
        try:
            info = conn.exec_driver_sql('PRAGMA table_info("%s")' % name).all()
        finally:
            conn.exec_driver_sql('DROP VIEW IF EXISTS temp."%s"' % name)
        dialect = self.engine.dialect
        cols = {}
        for _cid, colname, decl, *_rest in info:
            try:
                type_ = dialect._resolve_type_affinity(decl or "")
            except Exception:  # an odd declared type: no type information
                type_ = sa_types.NullType()
            cols[colname] = Column(colname, type_)
        return cols or None

    def _query_meta_generic(self, conn, clause):
        result = conn.execute(clause)
        description = result.cursor.description if result.cursor is not None else None
        result.close()
        return self._described_columns(description)

    def _query_meta_prepared(self, conn, sql):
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
            clause, _names = self._prepare_clause(_strip_tail(sql))
            text = str(clause.compile(dialect=self._marker_dialect))
        except sa_exc.SQLAlchemyError:
            return None
        dbapi = conn.connection.dbapi_connection
        wait = int(self.query_meta_lock_wait)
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
            type_ = _mysql_type(d[1], d[3]) if self.dialect_name == "mysql" else None
            cols[d[0]] = Column(d[0], type_)
        return cols


class Session:
    """Unit of work on one connection and transaction (from Database.session()).

    Always truthy.  Commit, rollback and close belong to the ``session()``
    block that made it; after the block the session can no longer be used.
    """

    __slots__ = ("_db", "_conn")

    def __init__(self, db, conn):
        self._db = db
        self._conn = conn

    def __bool__(self):
        return True

    def __repr__(self):
        return "<Session %s>" % ("open" if self._conn is not None else "closed")

    def _own(self, session):
        if session is not None and session is not self:
            raise ValueError("a Session's operations run in that session only")
        return self

    def query(self, sql, /, session=None, **params):
        return self._db.query(sql, session=self._own(session), **params)

    def query_one(self, sql, /, session=None, **params):
        return self._db.query_one(sql, session=self._own(session), **params)

    def execute(self, sql, /, session=None, **params):
        """Run a statement; gives its row count."""
        return self._db.execute(sql, session=self._own(session), **params)

    def query_page(self, sql, /, page=1, limit=20, do_count=1, session=None, **params):
        return self._db.query_page(sql, page=page, limit=limit, do_count=do_count,
                                   session=self._own(session), **params)

    def query_meta(self, sql):
        """Mapping result column name -> Column (``name``, ``type``,
        ``comment``) for the SELECT ``sql``, or None when it fails or has no
        columns.  No part of ``sql`` runs and no row is read: SQLite reads
        the columns of a temporary view over it (every placeholder bound to
        None), MariaDB those of the prepared statement.  On MariaDB a wait
        for the locks of its tables longer than the handle's
        ``query_meta_lock_wait`` seconds raises TimeoutError."""
        conn = _check_session(self._db, self)
        return self._db._query_meta(conn, sql)

    def add(self, table, row):
        return self._db.add(table, row, session=self)

    def add_many(self, table, rows):
        return self._db.add_many(table, rows, session=self)

    def merge(self, table, row):
        return self._db.merge(table, row, session=self)

    def update_many(self, table, rows, keys=None):
        return self._db.update_many(table, rows, keys=keys, session=self)

    def delete(self, table, id):
        return self._db.delete(table, id, session=self)
