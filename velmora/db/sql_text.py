"""Statement text as the handle's dialects read it.

The database handle (``velmora.db.db``) takes statements as text with
``:name`` placeholders.  Before a statement runs, its text passes through the
scanner here, which knows where string literals, quoted identifiers and
comments begin and end on SQLite and on MariaDB, so that nothing inside them
is touched:

* On SQLite a keyword written after a "." (``mt.table``, ``a.order``,
  ``a.join``) does not parse; ``rewrite_sql`` quotes such a word
  (``mt."table"``).  MariaDB needs no rewrite: a word after a "." is always
  an identifier there.
* Colons inside string literals, quoted identifiers and comments are escaped
  by ``rewrite_sql``, so that they are never taken for placeholders
  (``'12:30'`` is a plain literal).
* ``statement_shape`` renames the placeholders of a text, so that texts that
  differ only in placeholder names share one prepared clause (see the notes
  above it).
"""

import re

__all__ = ["rewrite_sql", "statement_shape", "strip_tail", "SHAPE_PREFIX"]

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
SHAPE_PREFIX = "tessaly_b"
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
    if ":" not in sql or SHAPE_PREFIX in sql:
        return sql, ()
    scanner = _SHAPE_MYSQL if dialect == "mysql" else _SHAPE_SQLITE
    parts = []
    renamed = {}
    last = 0
    for m in scanner.finditer(sql):
        name = m.group("name")
        if name is None:
            continue
        canonical = renamed.get(name)
        if canonical is None:
            canonical = renamed[name] = SHAPE_PREFIX + str(len(renamed))
        start = m.start("name")
        parts.append(sql[last:start])
        parts.append(canonical)
        last = start + len(name)
    if not renamed:
        return sql, ()
    parts.append(sql[last:])
    return "".join(parts), tuple(renamed)


def strip_tail(sql):
    """``sql`` without its trailing blanks and the ";" that ends it, so that
    the handle can write more text after it or wrap it in a statement."""
    return sql.rstrip().rstrip(";").rstrip()
