"""Condition groups and the request's where, join conditions and order, as
the module hands them to the host's condition parser."""

import pytest

import velmora.db._tessaly as tessaly
from velmora.db.qforma import JsonSqlParser


@pytest.fixture
def ts(db):
    return tessaly.Tessaly(db)


class Appender:
    """Anything with an append operation can receive a group."""

    def __init__(self):
        self.items = []

    def append(self, item):
        self.items.append(item)


@pytest.mark.parametrize("new_conds, rel, group", [
    (["X"], None, "(X)"),
    (["X", "Y"], None, "((X) and (Y))"),
    (["X", "Y"], "or", "((X) or (Y))"),
    # Each condition keeps its own parentheses, so an "or" inside one of
    # them cannot reach its neighbours.
    (["a = 1 or b = 2", "c = 3"], "and", "((a = 1 or b = 2) and (c = 3))"),
    (["X", "X", "Y"], "and", "((X) and (X) and (Y))"),
    ([], "and", "()"),
    (["X", "Y"], 1, "((X) 1 (Y))"),
    (("X",), "and", "(X)"),
])
def test_add_cond_appends_one_group(ts, new_conds, rel, group):
    conds = ["(kept)"]
    args = (conds, new_conds) if rel is None else (conds, new_conds, rel)
    assert ts.add_cond(*args) is None
    assert conds == ["(kept)", group]


def test_add_cond_takes_any_container_with_append(ts):
    target = Appender()
    ts.add_cond(target, ["X", "Y"], rel="or")
    assert target.items == ["((X) or (Y))"]


@pytest.mark.parametrize("new_conds", [["X", 1], [None], [b"X"]])
def test_add_cond_refuses_conditions_that_are_not_text(ts, new_conds):
    conds = ["(kept)"]
    with pytest.raises(TypeError):
        ts.add_cond(conds, new_conds)
    assert conds == ["(kept)"]


# -- the parser as the module builds and calls it ---------------------------------

class Spy:
    """A condition parser installed on the module attribute: records every
    construction and call, answers with the text scripted for a tree (writing
    the scripted bind values), or with the order items scripted."""

    calls = []
    answers = {}
    order_answer = None

    def __init__(self, *args, **kwargs):
        Spy.calls.append(("new", self, args, kwargs))

    def parse_cond(self, *args, **kwargs):
        Spy.calls.append(("parse_cond", self, args, kwargs, dict(args[0])))
        text, writes = Spy.answers[args[1]["name"]]
        args[0].update(writes)
        return text

    def parse_orderby(self, *args, **kwargs):
        Spy.calls.append(("parse_orderby", self, args, kwargs))
        return Spy.order_answer


@pytest.fixture
def spy(monkeypatch):
    monkeypatch.setattr(Spy, "calls", [])
    monkeypatch.setattr(Spy, "answers", {})
    monkeypatch.setattr(Spy, "order_answer", None)
    monkeypatch.setattr(tessaly, "JsonSqlParser", Spy)
    return Spy


INFO = object()  # the parse operations hand the model description on untouched


def joined(*names):
    """A description whose joins go by ``names`` (aliases)."""
    info = tessaly.ModelInfo()
    info.join_tables = [{"table": "t_" + name, "alias": name} for name in names]
    return info


@pytest.mark.parametrize("args", [{}, {"where": None}, {"where": ""}, {"where": {}},
                                  {"where": []}, {"where": 0}])
def test_parse_where_cond_without_a_tree_builds_no_parser(ts, spy, args):
    first = ts.parse_where_cond(args, INFO)
    second = ts.parse_where_cond(args, INFO)
    assert first == ([], {}) and second == ([], {})
    assert first[1] is not second[1]
    assert spy.calls == []


@pytest.mark.parametrize("text, conds", [("x = :p", ["x = :p"]), ("", []), (None, [])])
def test_parse_where_cond_calls_a_new_parser_once(ts, spy, text, conds):
    tree = {"name": "t"}
    spy.answers["t"] = (text, {"p": 1})
    result = ts.parse_where_cond({"where": tree}, INFO)
    (new, parser, new_args, new_kw), (call, called, call_args, call_kw, seen) = spy.calls
    assert (new, new_args, new_kw) == ("new", (INFO, ts.db), {})
    assert new_args[1] is ts.db
    assert (call, called, call_kw, seen) == ("parse_cond", parser, {}, {})
    assert call_args[0] is result[1] and call_args[1] is tree
    # The bind values the parser wrote come back even when it gave no condition.
    assert result == (conds, {"p": 1})


def test_parse_where_cond_gives_each_call_its_own_bind_values(ts, spy):
    spy.answers["t"] = ("x = :p", {"p": 1})
    spy.answers["u"] = ("y = :q", {"q": 2})
    assert ts.parse_where_cond({"where": {"name": "t"}}, INFO)[1] == {"p": 1}
    assert ts.parse_where_cond({"where": {"name": "u"}}, INFO)[1] == {"q": 2}
    assert [c[0] for c in spy.calls] == ["new", "parse_cond", "new", "parse_cond"]


@pytest.mark.parametrize("args", [{}, {"joinCond": None}, {"joinCond": {}}, {"joinCond": ""}])
def test_parse_join_cond_without_trees_builds_no_parser(ts, spy, args):
    assert ts.parse_join_cond(args, INFO) == ({}, {})
    assert spy.calls == []


def test_parse_join_cond_shares_one_parser_and_one_bind_mapping(ts, spy):
    spy.answers.update({"a": ("A", {"pa": 1}), "b": ("", {"pb": 2}), "c": ("C", {"pc": 3})})
    trees = {"c1": {"name": "a"}, "c2": {"name": "b"}, "c3": {"name": "c"}}
    info = joined("c1", "c2", "c3")
    join_cond, params = ts.parse_join_cond({"joinCond": trees}, info)
    assert join_cond == {"c1": "A", "c3": "C"}
    assert params == {"pa": 1, "pb": 2, "pc": 3}
    new, *calls = spy.calls
    assert new[0] == "new" and new[2] == (info, ts.db)
    assert [c[2][1] for c in calls] == [trees["c1"], trees["c2"], trees["c3"]]
    assert all(c[1] is new[1] and c[2][0] is params and c[3] == {} for c in calls)
    # What an earlier join wrote is there when the next one is parsed.
    assert [c[4] for c in calls] == [{}, {"pa": 1}, {"pa": 1, "pb": 2}]


def test_parse_join_cond_refuses_trees_that_are_not_a_mapping(ts, spy):
    with pytest.raises(TypeError):
        ts.parse_join_cond({"joinCond": ["c1"]}, joined("c1"))


@pytest.mark.parametrize("answer", [["x asc"], [], None])
def test_parse_orderby_returns_the_parsers_answer_unchanged(ts, spy, answer):
    spy.order_answer = answer
    order = [{"field": "f"}]
    assert ts.parse_orderby({"order": order}, INFO) is answer
    (new, parser, new_args, _), (call, called, call_args, call_kw) = spy.calls
    assert new_args == (INFO, ts.db) and called is parser
    assert call == "parse_orderby" and call_args[0] is order and call_kw == {}


@pytest.mark.parametrize("args", [{}, {"order": None}, {"order": []}, {"order": ""}])
def test_parse_orderby_without_an_order_gives_none(ts, spy, args):
    assert ts.parse_orderby(args, INFO) is None
    assert spy.calls == []


def test_parse_operations_read_the_parser_at_each_call(ts, monkeypatch, sample):
    info = ts.model_info(sample.model, sample.alice)
    tree = {"field": "status", "op": "eq", "value": "new"}
    conds, params = ts.parse_where_cond({"where": tree}, info)
    assert conds == ["%s = :%s" % (ts.escape("o.status"), next(iter(params)))]
    monkeypatch.setattr(tessaly, "JsonSqlParser", None)
    with pytest.raises(TypeError):
        ts.parse_where_cond({"where": tree}, info)
    monkeypatch.setattr(tessaly, "JsonSqlParser", JsonSqlParser)
    assert ts.parse_where_cond({"where": tree}, info)[0][0].startswith(ts.escape("o.status"))


def test_parse_operations_pass_parser_errors_through(ts, sample):
    info = ts.model_info(sample.model, sample.alice)
    for call, args in [(ts.parse_where_cond, {"where": {"field": "nope", "op": "eq", "value": 1}}),
                       (ts.parse_join_cond, {"joinCond": {"customers": {"op": "eq"}}}),
                       (ts.parse_orderby, {"order": [{"field": "amount", "dir": "sideways"}]})]:
        with pytest.raises(ValueError):
            call(args, info)
