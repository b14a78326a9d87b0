"""Helpers of the query-compilation tests: expected SQL texts written once for
both dialects, and the names the condition parser gives its bind values."""

import re

import velmora.db._tessaly as tessaly

_QUOTED = re.compile(r"\[([^\]]+)\]")
_PARSER_NAME = re.compile(r"qf_(\d+)(?:_\d+)?\Z")


def expand(db, template, names=None):
    """The SQL text of ``template`` on ``db``: every ``[a.b]`` becomes
    ``db.escape("a.b")`` and every ``{qf0}``, ``{qf1}``... the parser's bind
    name of that rank (see ``parser_names``)."""
    text = _QUOTED.sub(lambda m: db.escape(m.group(1)), template)
    for key, name in (names or {}).items():
        text = text.replace("{%s}" % key, name)
    return text


def parser_names(params):
    """{"qf0": first parser bind name, "qf1": second, ...} in creation order."""
    found = sorted((int(_PARSER_NAME.match(k).group(1)), k) for k in params
                   if _PARSER_NAME.match(k))
    return {"qf%d" % i: name for i, (_, name) in enumerate(found)}


def expand_params(params, names):
    """``params`` with keys written as ``{qfN}`` replaced by the parser's names."""
    out = {}
    for key, value in params.items():
        for placeholder, name in names.items():
            key = key.replace("{%s}" % placeholder, name)
        out[key] = value
    return out


def compile_sql(db, user, model, args=None, extra_conds=None, extra_params=None):
    """build_sql on a new Tessaly over ``db``; returns the SqlResult."""
    ts = tessaly.Tessaly(db)
    call_args = [user, model]
    if args is not None or extra_conds is not None or extra_params is not None:
        call_args.append({} if args is None else args)
    if extra_conds is not None or extra_params is not None:
        call_args += [extra_conds or [], extra_params or {}]
    result, status = ts.build_sql(*call_args)
    assert status == 200, result
    return result
