"""Requests of many users served while schema syncs run, and whom of them the
object still serves afterwards; shared by the thread tests and the worker
processes (sync_worker.py)."""

import threading

from velmora.db.db import Dict

FIRST_USER_ID = 100
SUCCESS = ({"message": "success"}, 200)


def users(count):
    """Users 100, 101, ... of org1; the test grants them the sample's manager role."""
    return [Dict(id=FIRST_USER_ID + i, orgId="org1") for i in range(count)]


def _raised(error):
    return "raised %s: %s" % (type(error).__name__, error)


def _answer(failures, what, user, call):
    try:
        _body, status = call()
    except Exception as error:  # reported, not raised: the other requests go on
        failures.append("%s of user %s %s" % (what, user.id, _raised(error)))
        return
    if status != 200:
        failures.append("%s of user %s answered %s" % (what, user.id, status))


def serve_during_syncs(tessaly, model, served, syncs, readers=4, syncing=2):
    """`readers` threads serve searches and reads of one record for the
    `served` users while `syncing` threads each sync `model` `syncs` times.
    Gives the failures seen, as texts."""
    failures = []
    stop = threading.Event()

    def serve(offset):
        while not stop.is_set():
            for user in served[offset::readers]:
                _answer(failures, "search", user,
                        lambda: tessaly.search(user, model, {"page": 1, "limit": 5}))
                _answer(failures, "query_one", user, lambda: tessaly.query_one(user, model, 1))

    def sync():
        for _ in range(syncs):
            try:
                reply = tessaly.sync_model(model)
            except Exception as error:
                failures.append("sync " + _raised(error))
                continue
            if reply != SUCCESS:
                failures.append("sync answered %r" % (reply,))

    servers = [threading.Thread(target=serve, args=(i,)) for i in range(readers)]
    syncers = [threading.Thread(target=sync) for _ in range(syncing)]
    for thread in servers + syncers:
        thread.start()
    for thread in syncers:
        thread.join()
    stop.set()
    for thread in servers:
        thread.join()
    return failures


def unserved(tessaly, model, served):
    """The failures of one search, read of one record and export per user,
    made without emptying the object's cache."""
    failures = []
    for user in served:
        _answer(failures, "search", user, lambda: tessaly.search(user, model, {}))
        _answer(failures, "query_one", user, lambda: tessaly.query_one(user, model, 1))
        _answer(failures, "export", user, lambda: tessaly.export(user, model))
    return failures
