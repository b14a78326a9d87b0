"""What every statement of the hostile-input suite must satisfy.

``names_of(db)`` collects the identifiers that metadata may bring into a
statement (tables, aliases, columns, property names, lookup names, and the
words of stored SQL fragments).  ``assert_clean(sql, names)`` checks that a
statement holds nothing else: quoted identifiers from that set, bare words
that are fixed keywords or metadata names, ":name" placeholders, and SQL
punctuation; no string literal, comment or statement separator.
``shape(sql)`` is the statement with its placeholder names set aside, so that
two requests that differ only in values can be compared. ``recorded`` runs a
call and gives the statements it ran; ``assert_alike`` holds both rules for
two such lists.
"""

import re

from velmora.db.db import statement_shape

# Words the module and the handle write themselves.
KEYWORDS = frozenset("""
select distinct from where and or not in like is null left join on as order by asc desc
group limit offset count total tessaly_count dual delete update insert into set values
cast double
""".split())

_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<placeholder>:[A-Za-z_]\w*)
  | (?P<dquoted>"(?:[^"]|"")*")
  | (?P<bquoted>`(?:[^`]|``)*`)
  | (?P<number>\d+)
  | (?P<word>[^\W\d]\w*)
  | (?P<punct>[(),.=<>*%+-])
""", re.VERBOSE)

_METADATA_QUERIES = (
    "select * from _model", "select * from _model_table", "select * from _prop",
    "select * from _acl_data",
)
_NAME_FIELDS = ("model", "table", "alias", "name", "column", "transObjectName",
                "transColumns", "transTable")
_TEXT_FIELDS = ("join", "cond", "where", "sql", "groupBy", "orderBy")


def _words(text):
    return set(re.findall(r"[^\W\d]\w*", text or ""))


def names_of(db):
    """Every identifier that the stored metadata may bring into a statement."""
    names = set()
    for sql in _METADATA_QUERIES:
        for row in db.query(sql):
            for field in _NAME_FIELDS:
                value = row.get(field)
                if isinstance(value, str):
                    names.add(value)
                    names.update(re.split(r"[.,]", value))
            for field in _TEXT_FIELDS:
                value = row.get(field)
                if isinstance(value, str):
                    names |= _words(value)
    for table in db.tables.values():
        names.add(table.name)
        names.update(c.name for c in table.c)
    return {n for n in names if n}


def _unquote(token):
    quote = token[0]
    return token[1:-1].replace(quote * 2, quote)


def assert_clean(sql, names):
    """Fails unless ``sql`` is made only of what the module may write."""
    assert "--" not in sql, "comment marker in statement\n" + sql
    at = 0
    while at < len(sql):
        m = _TOKEN.match(sql, at)
        assert m, "unexpected text in statement at %d: %r\n%s" % (at, sql[at:at + 40], sql)
        kind = m.lastgroup
        token = m.group()
        if kind in ("dquoted", "bquoted"):
            name = _unquote(token)
            # A label may be "lookup.column"; each part must be known.
            assert name in names or all(p in names for p in name.split(".")), (
                "identifier %r is not from metadata\n%s" % (name, sql))
        elif kind == "word":
            assert token.lower() in KEYWORDS or token in names, (
                "word %r is neither a keyword nor a metadata name\n%s" % (token, sql))
        at = m.end()


def shape(sql, dialect):
    """``sql`` with its placeholders renamed in order of appearance."""
    return statement_shape(sql, dialect)[0]


# The module's own statements over the system tables are fixed texts.
_SYSTEM = ("_seq", "_model", "_prop", "_acl_", "_user_role", "_resource", "_dict", "_role_")


def recorded(recorder, call, *args):
    """call(*args) once for the metadata and rights it reads to be cached,
    then again: (its answer, or the exception it raised; the statements that
    this second call ran over business tables)."""
    try:
        call(*args)
    except Exception:
        pass
    recorder.take()
    try:
        answer = call(*args)
    except Exception as error:
        answer = error
    return answer, [sql for sql in recorder.take() if not any(t in sql for t in _SYSTEM)]


def assert_alike(sample, first, second):
    """Both lists of statements are clean, and alike but for placeholder names."""
    for sql in first + second:
        assert_clean(sql, sample.names)
    dialect = sample.db.dialect_name
    assert [shape(s, dialect) for s in first] == [shape(s, dialect) for s in second]
