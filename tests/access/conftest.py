"""Fixtures of the access-control tests: the sample database behind a handle
that records every query it runs."""

import pytest

from frame.recording import CountingHandle
from velmora.db._tessaly import Tessaly
from velmora.db.db import Database


class RecordingHandle(CountingHandle):
    """The real handle, counting its queries and keeping each one's keyword
    arguments in the order they were passed."""

    def __init__(self, db):
        super().__init__(db)
        self.keywords = []

    def query(self, sql, /, **params):
        self.keywords.append(params)
        return super().query(sql, **params)

    @property
    def queries(self):
        return list(zip(self.statements, self.keywords))

    def reading(self, table):
        """The statements run that read `table`."""
        return [sql for sql in self.statements if table + " " in sql]


@pytest.fixture
def handle(sample):
    return RecordingHandle(sample.db)


@pytest.fixture
def tessaly(handle):
    return Tessaly(handle)


@pytest.fixture
def plain():
    """A Tessaly over an empty in-memory SQLite database, for work on text alone."""
    db = Database("sqlite://", reflect=False)
    yield Tessaly(RecordingHandle(db))
    db.dispose()
