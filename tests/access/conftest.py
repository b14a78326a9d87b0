"""Fixtures of the access-control tests: the sample database behind a handle
that records every query it runs."""

import pytest

from velmora.db._tessaly import Tessaly
from velmora.db.db import Database


class RecordingHandle:
    """The real database handle; query() records each statement with its
    keyword arguments (in the order they were passed) and then runs it."""

    def __init__(self, db):
        self._db = db
        self.queries = []

    def __getattr__(self, name):
        return getattr(self._db, name)

    def query(self, sql, **params):
        self.queries.append((sql, params))
        return self._db.query(sql, **params)

    def statements(self, table):
        """The recorded statements that read `table`."""
        return [sql for sql, _ in self.queries if table + " " in sql]


@pytest.fixture
def handle(sample):
    return RecordingHandle(sample.db)


if "model_info" in vars(Tessaly):
    Service = Tessaly
else:
    # Stand-in until the model description is built: the _model row, cached.
    from velmora.db._tessaly import ModelInfo
    from velmora.db.db import Dict

    class Service(Tessaly):
        def model_info(self, entity, user=None, session=None):
            key = "/model/%s/%s" % (entity, user.id if user else "")
            info = self._read_cache(key)
            if info is None:
                row = self.db.query_one("select * from _model where model = :model",
                                        model=entity, session=session)
                if not row:
                    return None
                info = ModelInfo()
                info.model = Dict(row)
                self._write_cache(key, info)
            return info


@pytest.fixture
def tessaly(handle):
    return Service(handle)


@pytest.fixture
def plain():
    """A Tessaly over an empty in-memory SQLite database, for work on text alone."""
    db = Database("sqlite://", reflect=False)
    yield Tessaly(RecordingHandle(db))
    db.dispose()
