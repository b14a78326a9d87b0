"""Figure 5, run in a process of its own so that nothing else the benchmark
did moves its resident set: RSS (from /proc/self/statm) and the
interpreter's allocated block count before and after

  * ``calls`` build_sql calls of the benchmark request (after a warm-up that
    brings the allocator to its steady state), and
  * ``descriptions`` cached model descriptions (one per user id), then the
    same descriptions read back from the cache ``rereads`` times.

Usage: memory.py DATABASE_PATH [calls] [descriptions]; prints one JSON object.
"""

import gc
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fixture  # noqa: E402  (puts the repository root on sys.path)
from velmora.db._tessaly import Tessaly  # noqa: E402
from velmora.db.db import Database, Dict  # noqa: E402

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def rss():
    """Resident set size in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def settle():
    gc.collect()
    return rss(), sys.getallocatedblocks()


def main(path, calls=200_000, descriptions=1_000, rereads=100):
    db = Database("sqlite:///" + path)
    t = Tessaly(db)
    user = Dict(id=7, orgId="org2", level=3, name="bench")
    args = fixture.PAGE_ARGS
    build_sql = t.build_sql
    model = fixture.MODEL

    warm_up = max(calls // 10, 1000)
    for _ in range(warm_up):
        result, _status = build_sql(user, model, args)
        result.to_sql()
    del result
    rss0, blocks0 = settle()
    for _ in range(calls):
        result, _status = build_sql(user, model, args)
        result.to_sql()
    del result
    rss1, blocks1 = settle()

    users = [Dict(id=100_000 + i, orgId="org1") for i in range(descriptions)]
    rss2, blocks2 = settle()
    for u in users:
        t.model_info(model, u)
    rss3, blocks3 = settle()
    for _ in range(rereads):
        for u in users:
            t.model_info(model, u)
    rss4, blocks4 = settle()

    return {
        "calls": calls, "warm_up": warm_up,
        "rss_before_calls": rss0, "rss_after_calls": rss1,
        "blocks_before_calls": blocks0, "blocks_after_calls": blocks1,
        "descriptions": descriptions, "rereads": rereads,
        "rss_before_descriptions": rss2, "rss_after_descriptions": rss3,
        "blocks_before_descriptions": blocks2, "blocks_after_descriptions": blocks3,
        "rss_after_rereads": rss4, "blocks_after_rereads": blocks4,
        "cached_entries": len(t.cache),
    }


if __name__ == "__main__":
    argv = sys.argv[1:]
    if not argv:
        sys.exit(__doc__)
    numbers = [int(a) for a in argv[1:]]
    print(json.dumps(main(argv[0], *numbers)))
