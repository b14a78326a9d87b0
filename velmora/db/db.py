"""Database handle of the host application.

The data-access core (``velmora.db._tessaly``) composes SQL as text and runs
every statement through a :class:`Database` handle and the :class:`Session`
objects it yields.  This module is that handle: a thin layer over SQLAlchemy
1.4 Core that keeps every dialect rule behind it.  Two modules beside it do
part of its work: ``velmora.db.sql_text`` scans statement text (the SQLite
keyword rewrite, colons inside literals and comments, statement shapes) and
``velmora.db.describe`` finds the result columns of a statement without
running it (``Session.query_meta``).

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

Dialect rules (all of them live in the handle and those two modules)
    * ``escape(name)`` quotes each "."-separated part of an identifier:
      ``"part"`` on SQLite, ```part``` on MariaDB; an embedded quote character
      is doubled.  ``escape(None)`` and ``escape("")`` give ``""`` so that an
      optional name (an empty alias) disappears from the composed text.
    * On SQLite a keyword written after a "." (``mt.table``, ``a.order``,
      ``a.join``) does not parse; before a statement runs, such a word is
      quoted (``mt."table"``) by the scanner of ``sql_text``.  MariaDB needs
      no rewrite: a word after a "." is always an identifier there.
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
import decimal
import functools
import itertools
import math
import operator
import re
import weakref
import zlib

import sqlalchemy as sa
from sqlalchemy import exc as sa_exc
from sqlalchemy.pool import QueuePool, StaticPool

from .describe import Column, StatementDescriber
from .sql_text import SHAPE_PREFIX, rewrite_sql, statement_shape, strip_tail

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


_BIND_NAME = re.compile(r"[A-Za-z_]\w*\Z", re.ASCII)
_NOT_NAME_CHARACTERS = re.compile(r"\W", re.ASCII)
# Most quoted identifiers that a handle keeps (see Database.escape).
_ESCAPED_NAMES = 4096
# "_0", "_1", ...: the endings of the placeholder names of short IN lists.
_INDEX_SUFFIXES = tuple("_%d" % i for i in range(256))


_BYTE_STRINGS = (bytes, bytearray, memoryview)


def _key_text(value):
    """A key value compared with a text column, as SQLite compares it: a
    number as the text SQLite writes for it (an int or bool as its digits, a
    float with 15 significant digits and always a point or an exponent, a
    Decimal, which SQLite does not bind, as its exact text), a text as the
    characters it holds; a NaN or an infinity, which no key holds, as None.
    Subclasses count by their value, never by their str(). Anything else is
    given back as it is."""
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        number = float.__float__(value)
        if not math.isfinite(number):
            return None
        text = "%.15g" % (number + 0.0)  # + 0.0: no sign on zero
        mantissa, e, exponent = text.partition("e")
        return (mantissa if "." in mantissa else mantissa + ".0") + e + exponent
    if isinstance(value, decimal.Decimal):
        if not decimal.Decimal.is_finite(value):
            return None
        return decimal.Decimal.__str__(value)
    return value


def _key_bytes(value):
    """A key value compared with a binary column, as SQLite compares it with
    a text one (see _key_text), in the bytes the column holds: a text as its
    UTF-8 bytes, a byte string as plain bytes."""
    value = _key_text(value)
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, _BYTE_STRINGS):
        return bytes(memoryview(value))
    return value


def _byte_strings_only(process):
    """The bind processor ``process`` of a binary key column, applied to byte
    strings only: a key of another kind is bound as it is, as _key_test binds
    it (the type would refuse it)."""
    return lambda value: process(value) if isinstance(value, _BYTE_STRINGS) else value


# The whitespace SQLite skips around a number it reads in a text, and the
# numbers it reads there.
_SQLITE_SPACE = " \t\n\v\f\r"
_SQLITE_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z", re.ASCII)
_SQLITE_INTEGER = re.compile(r"([+-]?)(\d+)\Z", re.ASCII)


def _key_number(value):
    """A key value compared with a numeric column, as SQLite compares it: a
    text as the number it spells out (an integer within 64 bits, else a
    float; whitespace around it allowed), or None when it spells out none,
    as "1abc" or "0x10", which SQLite never takes for a number; a byte string
    as None too; a number of a subclass as the plain number it holds; a NaN
    or an infinity as None. Anything else is given back as it is."""
    if value is None or type(value) in (int, bool):
        return value
    if isinstance(value, int):
        return int.__index__(value)
    if isinstance(value, float):
        number = float.__float__(value)
        return number if math.isfinite(number) else None
    if isinstance(value, decimal.Decimal):
        if not decimal.Decimal.is_finite(value):
            return None
        return value if type(value) is decimal.Decimal else decimal.Decimal(
            decimal.Decimal.__str__(value))
    if isinstance(value, _BYTE_STRINGS):
        return None
    if not isinstance(value, str):
        return value
    text = str.__str__(value).strip(_SQLITE_SPACE)
    if not _SQLITE_NUMBER.match(text):
        return None
    whole = _SQLITE_INTEGER.match(text)
    # Without its leading zeros, a whole number within 64 bits has at most 19
    # digits (and int() reads no more than some thousands).
    if whole and len(whole.group(2).lstrip("0")) <= 19:
        number = int(whole.group(1) + (whole.group(2).lstrip("0") or "0"))
        if -2 ** 63 <= number < 2 ** 63:
            return number
    number = float(text)  # beyond 64 bits SQLite reads a whole number as a float too
    return number if math.isfinite(number) else None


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
        # Compiled updates per table, held weakly by the table: a schema
        # re-read (reflect) lets the tables it replaced go, and the whole
        # MetaData that each of them holds.
        self._update_statements = weakref.WeakKeyDictionary()
        self._statement_cache_size = statement_cache_size
        # MariaDB compares a text or binary column with a number as numbers
        # ("c0ffee" and "x1" equal 0 there) and a numeric column with a text
        # as the number the text begins with ("1abc" equals 1): a key is
        # bound as SQLite compares it there (see _key_conversion).
        self._keys_as_sqlite = self.dialect_name == "mysql"
        # Finds the result columns of a statement (Session.query_meta).
        self._describer = StatementDescriber(self)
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
        original = {SHAPE_PREFIX + str(i): name for i, name in enumerate(renamed)}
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

    def _key_conversion(self, column):
        """The function that gives a key value as it is bound where it is
        compared with ``column``, or None where it is bound as it is: on
        MariaDB, _key_text for a text column and for a column of a type
        SQLAlchemy does not know (MariaDB's UUID, INET6), _key_bytes for a
        binary one, _key_number for a numeric one."""
        if not self._keys_as_sqlite:
            return None
        type_ = column.type
        if isinstance(type_, (sa.String, sa.types.NullType)):
            return _key_text
        if isinstance(type_, sa.types._Binary):
            return _key_bytes
        if isinstance(type_, (sa.Integer, sa.Numeric)):
            return _key_number
        return None

    def _key_value(self, column, value):
        """``value`` as it is bound where the key ``column`` is compared with it."""
        convert = self._key_conversion(column)
        return value if convert is None else convert(value)

    def _key_test(self, column, value):
        """``column = value``, the value bound as _key_value gives it; a value
        bound as None stays a bound NULL, which equals no row (SQLAlchemy
        would write ``== None`` as IS NULL)."""
        value = self._key_value(column, value)
        if isinstance(column.type, sa.types._Binary) and not isinstance(value, _BYTE_STRINGS):
            # The type binds byte strings only; any other key is bound as it
            # is and compared as the database compares it (SQLite: with no
            # byte string).
            return column == sa.type_coerce(sa.bindparam(None, value), sa.types.NullType())
        return column == sa.bindparam(None, value, type_=column.type)

    def _insert(self, conn, t, row):
        values = self._columns_of(t, row)
        result = conn.execute(t.insert(), values) if values else conn.execute(t.insert())
        pk_cols = list(t.primary_key.columns)
        pk = result.inserted_primary_key
        if pk_cols and pk is not None and all(v is not None for v in pk):
            cond = sa.and_(*[self._key_test(col, v) for col, v in zip(pk_cols, pk)])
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

    def _update_statement(self, t, keys, names):
        """_compile_update(t, keys, names), kept for the table ``t`` as long
        as it lives (at most ``statement_cache_size`` statements a table)."""
        statements = self._update_statements.get(t)
        if statements is None:
            statements = self._update_statements.setdefault(t, {})
        compiled = statements.get((keys, names))
        if compiled is None:
            if len(statements) >= self._statement_cache_size:
                statements.clear()
            compiled = statements[keys, names] = self._compile_update(t, keys, names)
        return compiled

    def _compile_update(self, t, keys, names):
        """``UPDATE t SET <names> WHERE <keys>`` compiled for this handle's
        dialect: (text, positional, plan), the plan giving for each
        placeholder, in the order the text expects them, its bind name, the
        row key whose value it takes and the bind processor of the column's
        type (None when the value goes to the driver as it is); a key value
        goes through _key_value first.  Nothing of it refers to ``t``."""
        c = t.c
        key_binds = [("_key_%d" % i, k) for i, k in enumerate(keys)]
        value_binds = [("_val_%d" % i, k) for i, k in enumerate(names)]
        stmt = (t.update()
                .where(sa.and_(*[c[k] == sa.bindparam(b) for b, k in key_binds]))
                .values({c[k]: sa.bindparam(b) for b, k in value_binds}))
        dialect = self.engine.dialect
        compiled = stmt.compile(dialect=dialect)
        source = dict(key_binds + value_binds)
        conversions = {b: self._key_conversion(c[k]) for b, k in key_binds}
        binary_keys = {b for b, k in key_binds if isinstance(c[k].type, sa.types._Binary)}

        def processor(bind):
            process = compiled.binds[bind].type.dialect_impl(dialect).bind_processor(dialect)
            if process is not None and bind in binary_keys:
                process = _byte_strings_only(process)
            convert = conversions.get(bind)
            if convert is None:
                return process
            if process is None:
                return convert
            return lambda value: process(convert(value))

        order = compiled.positiontup if compiled.positional else list(source)
        plan = tuple((b, source[b], processor(b)) for b in order)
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
            return conn.execute(t.delete().where(self._key_test(t.c.id, id))).rowcount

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
        Returns the mapping that ``tables`` then holds.

        Statements that SQLAlchemy compiled for the replaced tables (inserts,
        deletes, the read-back of an insert) are dropped from the engine's
        cache, which would keep them, and each of them its table's whole
        MetaData, alive; this handle's own compiled updates go with their
        tables by themselves."""
        md = sa.MetaData()
        with self._connection(None, False) as conn:
            md.reflect(bind=conn, extend_existing=extend_existing, views=views)
        fresh = {t.name: t for t in md.tables.values()}
        self.metadata = md
        target = self.tables
        if type(target) is dict and not target:
            target.update(fresh)
        else:
            self.tables = target = fresh
        self.engine.clear_compiled_cache()
        return target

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
        module notes) and no bind values.

        ``key`` is any non-empty text.  One that is no plain name (a table's
        name followed by "_ids" may begin with a digit, hold a space or
        letters beyond ASCII) gives names of its own: its characters other
        than ASCII letters, digits and "_" as "_", with "_" before it and the
        CRC-32 of the key after it, so that two such keys give two sets of
        names."""
        if not isinstance(key, str) or not key:
            raise ValueError("in_clause key must be a non-empty text, got %r" % (key,))
        if not _BIND_NAME.match(key):
            key = "_%s_%08x" % (_NOT_NAME_CHARACTERS.sub("_", key),
                                zlib.crc32(key.encode("utf-8", "surrogatepass")))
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
        return "%s\nLIMIT %d OFFSET %d" % (strip_tail(sql), limit, (page - 1) * limit)

    def sql_count(self, sql):
        """A statement counting the rows of ``sql`` (one column, ``total``)."""
        return "SELECT COUNT(*) AS total FROM (\n%s\n) tessaly_count" % (strip_tail(sql),)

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
        """Columns of the SELECT ``sql`` on ``conn`` (see Session.query_meta)."""
        return self._describer.columns(conn, sql)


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
