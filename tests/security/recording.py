"""A handle around the real one that keeps the text of every statement that
reaches the database, through the handle or through a session it yields."""

import contextlib


class RecordingSession:
    """A session of the real handle that keeps the statements it runs."""

    def __init__(self, recorder, session):
        self._recorder = recorder
        self._session = session

    def __bool__(self):
        return True

    def __getattr__(self, name):
        return getattr(self._session, name)

    def query(self, sql, /, **params):
        return self._session.query(self._recorder.keep(sql), **params)

    def query_one(self, sql, /, **params):
        return self._session.query_one(self._recorder.keep(sql), **params)

    def execute(self, sql, /, **params):
        return self._session.execute(self._recorder.keep(sql), **params)


class Recorder:
    """The real handle, keeping the text of every statement run through it or
    through a session it yields."""

    def __init__(self, db):
        self._db = db
        self.statements = []

    def keep(self, sql):
        self.statements.append(sql)
        return sql

    def __getattr__(self, name):
        return getattr(self._db, name)

    @staticmethod
    def _own(session):
        return session._session if isinstance(session, RecordingSession) else session

    def query(self, sql, /, session=None, **params):
        return self._db.query(self.keep(sql), session=self._own(session), **params)

    def query_one(self, sql, /, session=None, **params):
        return self._db.query_one(self.keep(sql), session=self._own(session), **params)

    def query_page(self, sql, /, session=None, **params):
        return self._db.query_page(self.keep(sql), session=self._own(session), **params)

    def execute(self, sql, /, session=None, **params):
        return self._db.execute(self.keep(sql), session=self._own(session), **params)

    @contextlib.contextmanager
    def session(self):
        with self._db.session() as session:
            yield RecordingSession(self, session)

    def take(self):
        """The statements kept since the last take."""
        taken, self.statements = self.statements, []
        return taken
