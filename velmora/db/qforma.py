"""JSON conditions and orders of a query request, turned into SQL.

This is the one place where request input becomes SQL text, so it accepts a
small, closed format and nothing else.

Condition tree (``where``, and each value of ``joinCond``)::

    {"and": [tree, tree, ...]}      all must hold       -> (A and B ...)
    {"or":  [tree, tree, ...]}      any one suffices    -> (A or B ...)
    {"not": tree}                   negation            -> not (A)
    {"field": name, "op": op, "value": v}               -> a comparison

  ``field`` is the name of a property of the model (a key of ``info.props``);
  anything else, hidden properties included, is rejected.  The property's SQL
  is the qualified column the query builder uses: escape(qualifier) + "." +
  escape(column), the qualifier being the model's alias (or table) for a model
  with an SQL source, else ``info.table_name(prop.table)``; a property whose
  name contains "." stands for itself, escape(name).

  ``op`` is one of:

    eq ne lt le gt ge   =, <>, <, <=, >, >= with a scalar value
    like                LIKE with a text value (the caller writes % and _)
    in notin            IN / NOT IN with a non-empty list of scalar values
    isnull notnull      IS NULL / IS NOT NULL; ``value`` absent or null

  A scalar is a text, a number, a boolean, a date, a time or a date-time;
  null is only meaningful through isnull/notnull and is rejected elsewhere.

Order (``order``): one item or a list of items; an item is a property name
(ascending) or ``{"field": name, "dir": "asc" | "desc"}``.  The result is a
list of ``"<column> asc|desc"`` texts.

A request binds at most 10,000 values (``_MAX_BIND``): one parser call, or
several sharing one ``params`` mapping, refuses the value that would pass that
figure, counting what ``params`` already holds.  The query compiler holds a
whole statement to the same figure.

Values are always bound, never written into the text.  Bind names are
``qf_<n>`` (``qf_<n>_<i>`` for the members of an IN list), with ``n`` drawn
from one process-wide counter, so two parsers never hand out the same name and
no name can meet one of the statement's other parameters.

Every malformed input raises ValueError with a message naming the problem.

Column texts are kept per model description: the description and its
properties do not change once built (the core hands them out by reference),
so the text of a field is worked out once per description and handle.  A
kept text is used only while the description still holds the very property
record it was made from and the parser runs over the same handle; anything
else is worked out afresh, with every check.
"""

import datetime
import decimal
import itertools
import weakref
from collections.abc import Mapping

__all__ = ["JsonSqlParser"]

# Bind-name numbers, shared by every parser of the process.
_bind_numbers = itertools.count(1)

_COMPARISONS = {"eq": "=", "ne": "<>", "lt": "<", "le": "<=", "gt": ">", "ge": ">="}
_LIST_OPS = {"in": "in", "notin": "not in"}
_NULL_OPS = {"isnull": "is null", "notnull": "is not null"}
_OPS = frozenset(_COMPARISONS) | {"like"} | frozenset(_LIST_OPS) | frozenset(_NULL_OPS)
_SCALARS = (str, int, float, decimal.Decimal, datetime.date, datetime.time)  # bool is an int
_LEAF_KEYS = frozenset(("field", "op", "value"))
_JOINERS = {"and": " and ", "or": " or "}
_ORDER_KEYS = frozenset(("field", "dir"))
_DIRECTIONS = ("asc", "desc")
_MAX_DEPTH = 32
_MAX_LIST = 10000
_MAX_BIND = 10000


# id(description) -> (weak reference to it, {field: (prop, handle, text)}).
# The entry goes with the description.
_column_texts = {}


def _texts_of(info):
    """The mapping of kept column texts of ``info``, or None when ``info``
    cannot be referred to weakly."""
    key = id(info)
    entry = _column_texts.get(key)
    if entry is not None and entry[0]() is info:
        return entry[1]
    try:
        ref = weakref.ref(info, lambda _ref, key=key: _forget(key, _ref))
    except TypeError:
        return None
    texts = {}
    _column_texts[key] = (ref, texts)
    return texts


def _forget(key, ref):
    entry = _column_texts.get(key)
    if entry is not None and entry[0] is ref:
        del _column_texts[key]


def _is_mapping(value):
    # A dict (Dict and Row included) is a Mapping; testing for it first
    # spares the slower abstract-class check on the common path.
    return isinstance(value, dict) or isinstance(value, Mapping)


def _get(record, key):
    if _is_mapping(record):
        return record.get(key)
    return getattr(record, key, None)


def _check_room(params, count):
    # Checked before the values are made, so that a tree of many large lists
    # is refused before it fills memory.
    if len(params) + count > _MAX_BIND:
        raise ValueError("a request binds at most %d values" % _MAX_BIND)


class JsonSqlParser:
    """Parser of the conditions and orders of one model (see module notes).

    ``info`` is the model description (``props``, ``model``, ``table_name``);
    ``db`` the database handle (``escape``, ``in_clause``).
    """

    def __init__(self, info, db):
        self.info = info
        self.db = db
        self._texts = _texts_of(info)

    # -- names ----------------------------------------------------------------

    @staticmethod
    def _bind_name(params):
        while True:
            name = "qf_%d" % next(_bind_numbers)
            if name not in params:
                return name

    def column_sql(self, field):
        """The SQL text of property ``field``; ValueError when the model
        has no such (visible) property or it has no column to name."""
        texts = self._texts
        if texts is not None and type(field) is str:
            # Kept only for a property name: the description must still hold
            # the very record the text was made from.
            kept = texts.get(field)
            if kept is not None and kept[1] is self.db:
                props = self.info.props
                if type(props) is dict and props.get(field) is kept[0]:
                    return kept[2]
        if not isinstance(field, str) or not field:
            raise ValueError("field must be a property name, got %r" % (field,))
        props = self.info.props
        prop = props.get(field) if _is_mapping(props) else None
        if prop is None:
            raise ValueError("unknown field %r: not a property of this model" % field)
        text = self._column_text(field, prop)
        if texts is not None:
            texts[field] = (prop, self.db, text)
        return text

    def _column_text(self, field, prop):
        name = _get(prop, "name") or field
        escape = self.db.escape
        if "." in name:
            return escape(name)
        column = _get(prop, "column")
        table = _get(prop, "table")
        if not column:
            raise ValueError("field %r has no column" % field)
        model = self.info.model
        sql = _get(model, "sql")
        if isinstance(sql, str) and sql.strip():
            qualifier = _get(model, "alias") or _get(model, "table")
        else:
            if not table:
                raise ValueError("field %r has no table" % field)
            tables = getattr(self.info, "tables", None)
            reflected = tables.get(table) if _is_mapping(tables) else None
            if reflected is not None and column not in reflected.c:
                # An expression property ("as" column): nothing to qualify.
                raise ValueError("field %r is computed and cannot be used here" % field)
            qualifier = self.info.table_name(table)
        if not qualifier:
            raise ValueError("field %r has no table" % field)
        return escape(qualifier) + "." + escape(column)

    # -- conditions -----------------------------------------------------------

    def parse_cond(self, params, tree):
        """SQL condition text of ``tree`` ("" for an empty tree); its bind
        values are added to ``params``."""
        if type(tree) is dict:
            return self._node(params, tree, 0) if tree else ""
        if tree is None or ((isinstance(tree, (list, tuple, str)) or _is_mapping(tree))
                             and not tree):
            return ""
        return self._node(params, tree, 0)

    def _node(self, params, node, depth):
        if depth > _MAX_DEPTH:
            raise ValueError("condition nested deeper than %d levels" % _MAX_DEPTH)
        if type(node) is not dict and not _is_mapping(node):
            raise ValueError("a condition must be an object, got %s" % type(node).__name__)
        if "and" in node or "or" in node or "not" in node:
            if len(node) != 1:
                raise ValueError("a group holds exactly one of and/or/not, got keys %s"
                                 % sorted(map(str, set(node))))
            (kind,) = node
            body = node[kind]
            if kind == "not":
                if not _is_mapping(body) or not body:
                    raise ValueError("'not' takes one non-empty condition")
                return "not (" + self._node(params, body, depth + 1) + ")"
            if not isinstance(body, (list, tuple)):
                raise ValueError("'%s' takes a list of conditions" % kind)
            if not body:
                raise ValueError("empty '%s' group" % kind)
            depth += 1
            parts = []
            for item in body:
                parts.append(self._node(params, item, depth))
            return "(" + _JOINERS[kind].join(parts) + ")"
        return self._leaf(params, node)

    def _leaf(self, params, node):
        if not _LEAF_KEYS.issuperset(node):
            extra = set(node) - _LEAF_KEYS
            raise ValueError("unexpected keys in condition: %s" % sorted(map(str, extra)))
        if "field" not in node or "op" not in node:
            raise ValueError("a condition needs 'field' and 'op' (or is an and/or/not group)")
        op = node["op"]
        if not isinstance(op, str) or op not in _OPS:
            raise ValueError("unknown operator %r; allowed: %s" % (op, ", ".join(sorted(_OPS))))
        column = self.column_sql(node["field"])
        value = node.get("value")
        sql_op = _COMPARISONS.get(op)
        if sql_op is not None:
            if value is None:
                raise ValueError("operator %r needs a value (use isnull/notnull for null)" % op)
            if not isinstance(value, _SCALARS):
                raise ValueError("operator %r needs a plain value, got %s"
                                 % (op, type(value).__name__))
        elif op in _NULL_OPS:
            if value is not None:
                raise ValueError("operator %r takes no value" % op)
            return column + " " + _NULL_OPS[op]
        elif op in _LIST_OPS:
            if not isinstance(value, (list, tuple)) or not value:
                raise ValueError("operator %r needs a non-empty list of values" % op)
            if len(value) > _MAX_LIST:
                raise ValueError("operator %r takes at most %d values" % (op, _MAX_LIST))
            for v in value:
                if not isinstance(v, _SCALARS):
                    raise ValueError("operator %r: list members must be plain values, got %r"
                                     % (op, v))
            _check_room(params, len(value))
            placeholders, values = self.db.in_clause(self._bind_name(params), list(value))
            params.update(values)
            return column + " " + _LIST_OPS[op] + " " + placeholders
        else:  # like
            if not isinstance(value, str):
                raise ValueError("operator 'like' needs a text value")
            sql_op = "like"
        if len(params) >= _MAX_BIND:
            _check_room(params, 1)
        name = "qf_%d" % next(_bind_numbers)
        if name in params:
            name = self._bind_name(params)
        params[name] = value
        return column + " " + sql_op + " :" + name

    # -- order ----------------------------------------------------------------

    def parse_orderby(self, order):
        """List of ORDER BY item texts for ``order`` ([] for an empty order)."""
        if order is None:
            return []
        if isinstance(order, str) or _is_mapping(order):
            order = [order]
        if not isinstance(order, (list, tuple)):
            raise ValueError("order must be a list of items, got %s" % type(order).__name__)
        items = []
        for item in order:
            if isinstance(item, str):
                field, direction = item, "asc"
            elif _is_mapping(item):
                if not _ORDER_KEYS.issuperset(item):
                    extra = set(item) - _ORDER_KEYS
                    raise ValueError("unexpected keys in order item: %s" % sorted(map(str, extra)))
                field = item.get("field")
                direction = item.get("dir", "asc")
                if type(direction) is not str or direction not in _DIRECTIONS:
                    if not isinstance(direction, str) or direction.lower() not in _DIRECTIONS:
                        raise ValueError("order direction must be 'asc' or 'desc', got %r"
                                         % (direction,))
                    direction = direction.lower()
            else:
                raise ValueError("an order item is a field name or {field, dir}, got %r" % (item,))
            items.append(self.column_sql(field) + " " + direction)
        return items
