"""A handle that counts the statements it runs, around the real one."""


class CountingHandle:
    def __init__(self, db):
        self._db = db
        self.statements = []

    def query(self, sql, /, **params):
        self.statements.append(sql)
        return self._db.query(sql, **params)

    def __getattr__(self, name):
        return getattr(self._db, name)
