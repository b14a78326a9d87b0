"""The property pass of a model's block, kept in the object's cache: a block
made from the kept pass equals one made afresh, and the pass is made again
whenever anything it was made from has changed."""

import pytest

import velmora.db._tessaly as tessaly
from builders import add_prop, create_table

KEPT = "/block/order/1"  # alice's pass over the sample model
LISTS = ("select_columns", "export_columns", "search_columns", "match_columns",
         "filter_columns", "filter_params", "orderby_columns", "export_props", "join_tables",
         "params")


def block_of(ts, sample, user=None, **call_kw):
    user = user or sample.alice
    info = ts.model_info(sample.model, user)
    return ts.build_sql_blocks(info, ctx={"user": user}, **call_kw)


def snapshot(block):
    return {name: list(getattr(block, name)) if name != "params" else dict(block.params)
            for name in LISTS}


def afresh(ts, sample, **call_kw):
    ts.cache.pop(KEPT, None)
    return snapshot(block_of(ts, sample, **call_kw))


def test_a_block_from_the_kept_pass_equals_one_made_afresh(sample):
    ts = tessaly.Tessaly(sample.db)
    first = block_of(ts, sample)
    assert KEPT in ts.cache
    second = block_of(ts, sample)
    assert snapshot(second) == snapshot(first) == afresh(ts, sample)
    # Every list is the block's own: changing one block leaves the next alone.
    for name in LISTS[:-1]:
        assert getattr(second, name) is not getattr(first, name)
    second.select_columns.append("x")
    second.join_tables.append(("join x", 9))
    assert snapshot(block_of(ts, sample)) == snapshot(first)


def test_each_user_has_a_pass_of_its_own(sample):
    ts = tessaly.Tessaly(sample.db)
    alice, bob = block_of(ts, sample), block_of(ts, sample, user=sample.bob)
    assert {KEPT, "/block/order/2"} <= set(ts.cache)
    note = ts.escape("o") + "." + ts.escape("note")
    assert note in alice.select_columns and note not in bob.select_columns


def test_no_pass_is_kept_with_the_cache_off_or_for_chosen_columns(sample):
    ts = tessaly.Tessaly(sample.db)
    info = ts.model_info(sample.model, sample.alice)
    chosen = ts.build_sql_blocks(info, filter_props={"orderNo"}, ctx={"user": sample.alice})
    assert KEPT not in ts.cache and len(chosen.select_columns) == 1
    ts.cache_enabled = False
    block_of(ts, sample)
    assert ts.cache == {} or KEPT not in ts.cache


def test_a_new_quoting_function_makes_the_pass_again(sample):
    ts = tessaly.Tessaly(sample.db)
    plain = block_of(ts, sample)
    ts.escape = lambda name: "<%s>" % name
    bracketed = block_of(ts, sample)
    assert "<o>.<orderNo>" in bracketed.select_columns
    del ts.escape
    assert snapshot(block_of(ts, sample)) == snapshot(plain)


def test_a_new_handle_quotes_with_its_own_escape(sample):
    class Curly:
        def __init__(self, db):
            self._db = db

        def __getattr__(self, name):
            return getattr(self._db, name)

        def escape(self, name):
            return "{%s}" % name

    ts = tessaly.Tessaly(sample.db)
    block_of(ts, sample)
    ts.db = Curly(sample.db)
    assert "{o}.{orderNo}" in block_of(ts, sample).select_columns


def test_changed_properties_make_the_pass_again(sample):
    ts = tessaly.Tessaly(sample.db)
    info = ts.model_info(sample.model, sample.alice)
    block_of(ts, sample)
    # A property replaced, then one added: the description no longer holds
    # the records the pass was made from.
    info.props["orderNo"] = type(info.props["orderNo"])(info.props["orderNo"],
                                                        searchEnabled=0)
    assert not any("orderNo" in c for c in block_of(ts, sample).search_columns)
    info.props["extra"] = type(info.props["note"])(info.props["note"], name="extra",
                                                   column="note")
    assert any('"extra"' in c for c in block_of(ts, sample).select_columns)


def test_a_changed_hidden_set_makes_the_pass_again(sample):
    ts = tessaly.Tessaly(sample.db)
    # A description of every property, read for bob: his hidden set applies.
    info = ts.model_info(sample.model)
    note = ts.escape("o") + "." + ts.escape("note")
    ctx = {"user": sample.bob}
    assert note not in ts.build_sql_blocks(info, ctx=ctx).select_columns
    ts.acl_prop(sample.bob.id, sample.model).discard("note")
    assert note in ts.build_sql_blocks(info, ctx=ctx).select_columns


def test_a_lookup_table_reflected_anew_makes_the_pass_again(sample):
    db = sample.db
    ts = tessaly.Tessaly(db)
    block_of(ts, sample)
    # The lookup table gains a column; the lookup lists it once it is reflected again.
    db.execute("alter table departments add column %s varchar(20)" % db.escape("hint"))
    db.execute("update _prop set %s = 'name,hint' where name = 'deptId'"
               % db.escape("transColumns"))
    ts.clear_cache()
    block_of(ts, sample)  # kept with the departments table as reflected before
    db.reflect()
    ts.model_info(sample.model, sample.alice).tables  # the description is cached
    selected = block_of(ts, sample).select_columns
    assert any('"dept.hint"' in c for c in selected)


@pytest.mark.parametrize("args", [{}, {"key": "A-00", "order": ["amount"]}])
def test_statements_from_the_kept_pass_run(sample, args):
    ts = tessaly.Tessaly(sample.db)
    texts = []
    for _ in range(2):
        result, status = ts.build_sql(sample.bob, sample.model, args)
        assert status == 200
        texts.append(result.to_sql())
        rows = sample.db.query(result.to_sql(), **result.params)
        assert sorted(r["id"] for r in rows) == sample.org2_order_ids
    assert texts[0] == texts[1]
