"""Fixtures of the reading tests: the sample database behind a handle that
records the reads it serves."""

import pytest

import builders
from velmora.db._tessaly import Tessaly
from velmora.db.db import Dict


class ReadingHandle:
    """The real handle, keeping each read it serves: (operation, statement,
    keyword names in the order passed, keyword arguments)."""

    def __init__(self, db):
        self._db = db
        self.reads = []

    def _keep(self, operation, sql, keywords):
        self.reads.append((operation, sql, list(keywords), dict(keywords)))

    def query(self, sql, /, **keywords):
        self._keep("query", sql, keywords)
        return self._db.query(sql, **keywords)

    def query_one(self, sql, /, **keywords):
        self._keep("query_one", sql, keywords)
        return self._db.query_one(sql, **keywords)

    def query_page(self, sql, /, **keywords):
        self._keep("query_page", sql, keywords)
        return self._db.query_page(sql, **keywords)

    def __getattr__(self, name):
        return getattr(self._db, name)

    def of(self, operation):
        """The reads of one operation: (statement, keyword names, keywords)."""
        return [read[1:] for read in self.reads if read[0] == operation]


@pytest.fixture(autouse=True)
def search_all_default():
    """search_all writes into its own default description when it is called
    without one; emptied again after each test, for the tests that follow."""
    yield
    Tessaly.search_all.__defaults__[0].clear()


@pytest.fixture
def handle(sample):
    return ReadingHandle(sample.db)


@pytest.fixture
def tessaly(handle):
    return Tessaly(handle)


@pytest.fixture
def stranger():
    """A user without any role."""
    return Dict(id=99, orgId="org9", name="stranger")


@pytest.fixture
def grant(sample):
    """grant(model, *ops): the operations on `model` for alice's role."""
    def grant(model, *ops):
        builders.grant_funcs(sample.db, sample.roles["manager"], model, "model",
                             ops or ["queryEnabled"])
    return grant

