"""One process of the concurrency tests.

    sync_worker.py URL MODEL sync ROUNDS    syncs MODEL ROUNDS times
    sync_worker.py URL MODEL serve USERS    serves USERS users during syncs
                                             (serving.py), then checks them

It prints "ready" once its handle is built, waits for a line on its input so
that all processes start together, plays its part and prints one JSON report:
{"replies": [...]} or {"failures": [...]}.
"""

import json
import sys

import serving
from velmora.db._tessaly import Tessaly
from velmora.db.db import Database


def main():
    url, model, part, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    db = Database(url)
    tessaly = Tessaly(db)
    print("ready", flush=True)
    sys.stdin.readline()
    if part == "sync":
        report = {"replies": [list(tessaly.sync_model(model)) for _ in range(count)]}
    else:
        served = serving.users(count)
        failures = serving.serve_during_syncs(tessaly, model, served, syncs=4, readers=2,
                                              syncing=1)
        report = {"failures": failures + serving.unserved(tessaly, model, served)}
    db.dispose()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
