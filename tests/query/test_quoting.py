"""Which `escape` the model's block is quoted with: an override on a
subclass or on the object wins over the pass-through to the handle, and the
pass-through quotes with the handle that the object holds at call time."""

import velmora.db._tessaly as tessaly


def bracket(name):
    return "<%s>" % name


class Bracketing(tessaly.Tessaly):
    def escape(self, name):
        return bracket(name)


class Plain(tessaly.Tessaly):
    pass


class QuotingHandle:
    """The handle, with its own quoting and every quoted name recorded."""

    def __init__(self, db):
        self._db = db
        self.quoted = []

    def __getattr__(self, name):
        return getattr(self._db, name)

    def escape(self, name):
        self.quoted.append(name)
        return "{%s}" % name


def from_item(ts, sample):
    result, status = ts.build_sql(sample.alice, sample.model, {"order": ["amount"]})
    assert status == 200
    return result


def test_an_escape_defined_on_a_subclass_quotes_every_name(sample):
    db = sample.db
    result = from_item(Bracketing(db), sample)
    assert result.tables[0] == "<orders> <o>"
    assert "<o>.<orderNo>" in result.columns
    # The request's order comes from the condition parser, which quotes
    # with the handle; the properties' default order with the object.
    assert result.orderby == [db.escape("o.amount") + " asc", "<o>.<id> desc"]


def test_an_escape_set_on_the_object_quotes_every_name(sample):
    ts = tessaly.Tessaly(sample.db)
    ts.escape = bracket
    result = from_item(ts, sample)
    assert result.tables[0] == "<orders> <o>"
    assert "<o>.<orderNo>" in result.columns


def test_a_subclass_without_its_own_escape_quotes_through_the_handle(sample):
    db = sample.db
    result = from_item(Plain(db), sample)
    assert result.tables[0] == db.escape("orders") + " " + db.escape("o")
    assert result.to_sql() == from_item(tessaly.Tessaly(db), sample).to_sql()


def test_the_pass_through_quotes_with_the_handle_held_at_call_time(sample):
    ts = tessaly.Tessaly(sample.db)
    from_item(ts, sample)
    handle = QuotingHandle(sample.db)
    ts.db = handle
    ts.clear_cache()
    result = from_item(ts, sample)
    assert result.tables[0] == "{orders} {o}"
    assert "{o}.{orderNo}" in result.columns
    assert {"orders", "o", "orderNo", "amount", "id"} <= set(handle.quoted)
