"""Sequence numbers: format, first use, one counter per organisation, and
concurrent callers that never get the same number."""

import collections
import datetime
import threading

import pytest

import builders
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict
from write_support import counters

ORG1 = Dict(id=1, orgId="org1")


class CallRecorder:
    """The real handle, with the names of the operations asked of it."""

    def __init__(self, db):
        self._db = db
        self.calls = []

    def __getattr__(self, name):
        self.calls.append(name)
        return getattr(self._db, name)


@pytest.mark.parametrize("digits, time_format, prefix, stored, numbers, last", [
    (4, "", "", None, ["0001", "0002"], 2),
    (2, "", "", 99, ["00", "01"], 1),
    (0, "", "", None, ["0", "0"], 0),
    (0, None, None, 5, ["0", "0"], 0),
    (3, "%Y", "INV-", 41, ["INV-{year}042", "INV-{year}043"], 43),
    (20, "", "", None, ["0" * 19 + "1", "0" * 19 + "2"], 2),
])
def test_number_format_and_counter(tessaly, sample, digits, time_format, prefix, stored,
                                   numbers, last):
    seq = builders.add_seq(sample.db, "s", digits=digits, timeFormat=time_format, prefix=prefix)
    if stored is not None:
        sample.db.add("_seq_value", {"seqId": seq, "orgId": "org1", "value": stored})
    year = str(datetime.date.today().year)
    assert [tessaly.generate_seq("s", ORG1) for _ in numbers] == [
        n.format(year=year) for n in numbers]
    assert counters(sample.db) == [(seq, "org1", last)]


@pytest.mark.parametrize("name", [None, ""])
def test_empty_name_reads_nothing(sample, name):
    recorder = CallRecorder(sample.db)
    assert Tessaly(recorder).generate_seq(name, ORG1) is None
    assert recorder.calls == []


def test_unknown_sequence_writes_nothing(tessaly, sample):
    assert tessaly.generate_seq("no_such_sequence", ORG1) is None
    assert counters(sample.db) == []


def test_one_counter_per_organisation_and_one_without(tessaly, sample):
    draw = lambda org: tessaly.generate_seq("order_no", Dict(orgId=org))  # noqa: E731
    assert [draw("org1"), draw("org1"), draw("org2"), draw(None), draw(None), draw("org1")] == [
        "ORD0001", "ORD0002", "ORD0001", "ORD0001", "ORD0002", "ORD0003"]
    seq = sample.seq_id
    assert counters(sample.db) == [(seq, None, 2), (seq, "org1", 3), (seq, "org2", 1)]


@pytest.mark.parametrize("digits", [None, -1])
def test_bad_digits_fail_before_any_write(tessaly, sample, digits):
    builders.add_seq(sample.db, "bad", digits=4)
    sample.db.execute("update _seq set digits = :d where name = 'bad'", d=digits)
    with pytest.raises(ValueError, match="digits of sequence 'bad'"):
        tessaly.generate_seq("bad", ORG1)
    assert counters(sample.db) == []


def test_a_counter_without_value_fails_and_stays(tessaly, sample):
    sample.db.add("_seq_value", {"seqId": sample.seq_id, "orgId": "org1", "value": None})
    with pytest.raises(ValueError, match="holds no number"):
        tessaly.generate_seq("order_no", ORG1)
    assert counters(sample.db) == [(sample.seq_id, "org1", None)]


def test_concurrent_creates_never_share_a_number(tessaly, sample, carol):
    """Eight threads create orders, each create in a session of its own;
    the counters start unused, so the first uses race as well."""
    db = sample.db
    builders.add_user_role(db, 4, sample.roles["manager"])
    users = [sample.alice, carol, Dict(id=4, orgId=None)]
    per_thread = 12
    errors = []
    start = threading.Barrier(8)

    def work(n):
        user = users[n % len(users)]
        try:
            start.wait()
            for _ in range(per_thread):
                with db.session() as s:
                    _, status = tessaly.create(user, "order", {"amount": "1.00"}, session=s)
                    assert status == 200
        except Exception as error:  # reported below, with the thread's number
            errors.append((n, error))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []

    numbers = collections.defaultdict(list)
    for row in db.query("select orderNo, orgId from orders where id > 4"):
        numbers[row["orgId"]].append(row["orderNo"])
    threads_of = {user.orgId: sum(1 for n in range(8) if users[n % 3] is user) for user in users}
    for org, drawn in numbers.items():
        count = threads_of[org] * per_thread
        assert sorted(drawn) == ["ORD%04d" % i for i in range(1, count + 1)], org
    assert sorted(numbers, key=str) == sorted(threads_of, key=str)
    assert len(counters(db)) == 3


@pytest.mark.mariadb_only
def test_a_number_drawn_inside_a_session_that_has_written(tessaly, sample):
    """On the server the numbering locks only its counter row, so a session
    that already holds uncommitted writes can create with a number."""
    db = sample.db
    with pytest.raises(RuntimeError):
        with db.session() as s:
            s.add("orders", {"orderNo": "manual", "orgId": "org1"})
            row, status = tessaly.create(sample.alice, "order", {"amount": "1.00"}, session=s)
            assert status == 200 and row["orderNo"] == "ORD0001"
            raise RuntimeError("undo")
    assert db.query("select id from orders where id > 4") == []
    assert counters(db) == [(sample.seq_id, "org1", 1)]
