"""Holding up or failing a handle's schema re-read part-way, from the
driver's side: the statements that read one table's definition (SQLite's
PRAGMA table_xinfo, MariaDB's SHOW CREATE TABLE) are counted per thread, and
the one that follows the first `after` tables of a named thread waits or
raises."""

import re
import threading

import sqlalchemy as sa

_TABLE_READ = re.compile(r"PRAGMA\s+\S*table_xinfo|SHOW\s+CREATE\s+TABLE", re.I)


class Hold:
    """`reached` is set when the held thread waits; `release()` lets it go on."""

    def __init__(self):
        self.reached = threading.Event()
        self._go = threading.Event()

    def release(self):
        self._go.set()

    def __call__(self):
        self.reached.set()
        if not self._go.wait(60):
            raise AssertionError("a held re-read was never released")


class ReflectionTrap:
    def __init__(self, engine):
        self._engine = engine
        self._plans = {}
        sa.event.listen(engine, "before_cursor_execute", self._before)

    def remove(self):
        sa.event.remove(self._engine, "before_cursor_execute", self._before)

    def hold(self, thread_name, after=2):
        """The next re-read of thread `thread_name` waits once it has read
        `after` tables; gives the Hold."""
        hold = Hold()
        self._plans[thread_name] = [after, hold]
        return hold

    def fail(self, thread_name, error, after=2):
        """The next re-read of thread `thread_name` raises `error` once it has
        read `after` tables."""
        def raise_error():
            raise error
        self._plans[thread_name] = [after, raise_error]

    def _before(self, _conn, _cursor, statement, *_rest):
        name = threading.current_thread().name
        plan = self._plans.get(name)
        if plan is None or not _TABLE_READ.match(statement.lstrip()):
            return
        if plan[0] > 0:
            plan[0] -= 1
            return
        del self._plans[name]
        plan[1]()
