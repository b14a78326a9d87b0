"""MariaDB: a table whose metadata lock is queued up. A transaction that has
read the table stays open and an ALTER TABLE waits for it; every statement
that names the table afterwards, a prepare included, waits behind the ALTER
(up to the session's lock_wait_timeout)."""

import contextlib
import threading
import time

WAITING = ("select count(*) as n from information_schema.processlist "
           "where state = 'Waiting for table metadata lock'")


@contextlib.contextmanager
def queued_behind_alter(db, table):
    holder = db.engine.connect()
    transaction = holder.begin()
    holder.exec_driver_sql("select count(*) from " + db.escape(table)).all()
    altering = threading.Thread(
        target=db.execute, args=("alter table %s comment = 'altered'" % db.escape(table),))
    altering.start()
    try:
        deadline = time.monotonic() + 30
        while not db.query_one(WAITING)["n"]:
            assert time.monotonic() < deadline, "the ALTER TABLE never waited"
            time.sleep(0.05)
        yield
    finally:
        transaction.rollback()
        holder.close()
        altering.join(60)
