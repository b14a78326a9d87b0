"""Benchmark of velmora.db._tessaly: prints one table of its figures.

  1   build_sql (warm cache) + to_sql + paging text, against SQLAlchemy Core
      building the equivalent select() and compiling it for SQLite (1a), and
      against Core's warm path, building the select() and its cache key,
      which is what Core pays per execution once its compiled cache holds
      the statement (1b)
  2a  build_sql + to_sql + the handle's query_page (page 3 of 20 with a count,
      100,000 rows) against the bare query_page of the compiled statement
  2b  the same for page 1 of 20 without a count, on an indexed condition
      that leaves a few dozen rows
  3   build_sql over models of 10, 50 and 200 properties, the property pass
      made afresh each time: time per property and whether the cost grows
      linearly
  4   model_info and check_perm with the cache off (cold) against a filled
      cache (warm)
  5   RSS over 200,000 build_sql calls and per cached model description
  6   normalize_sql over texts of 2,500, 10,000 and 40,000 distinct context
      variables: whether the time per variable stays flat as the text grows
  7   search end to end (permission check, compile, page 3 of 20 with a
      count, 100,000 rows) against the bare query_page of its statement and
      against SQLAlchemy Core executing the equivalent select() (built,
      executed through its compiled cache, fetched, counted)
  8   export of 20,000 rows to a spreadsheet file against writing the same
      headers and rows with openpyxl alone; peak memory of each
  9   create_many of 1,000 rows with completion (audit columns, a default, a
      uuid) against the bare add_many of the completed rows
  10  update_many of 1,000 rows under a row-level condition against
      SQLAlchemy Core executing one UPDATE for all of them in one transaction,
      rolled back unless every row was matched, on SQLite and on MariaDB (when
      TESSALY_TEST_DB names a server); the bare update_many of the completed
      rows as a diagnostic
  11  sequence numbers handed out per second by 8 concurrent callers on
      MariaDB, and the duplicates among them; runs when TESSALY_TEST_DB names
      a MariaDB server, which `make bench` starts with tools/with-mariadb.sh

Run with `make bench` (release build first).  Options: --quick (fewer
rounds, for a smoke run), --rows N (rows of the orders table).
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fixture  # noqa: E402  (puts the repository root on sys.path)
import sa_core  # noqa: E402
import timing  # noqa: E402
import write_fixture  # noqa: E402
from timing import fmt_time, quartiles, ratios  # noqa: E402

import openpyxl  # noqa: E402
import sqlalchemy  # noqa: E402

import velmora.db._tessaly as tessaly_module  # noqa: E402
from velmora.db import xlsx  # noqa: E402
from velmora.db._tessaly import Tessaly  # noqa: E402
from velmora.db.db import Dict  # noqa: E402

Q = "查询"


class Row:
    """One line of the table; ``holds`` None for a figure that did not run."""

    def __init__(self, figure, measured, ratio, goal, holds):
        verdict = "-" if holds is None else "yes" if holds else "NO"
        self.cells = (figure, measured, ratio, goal, verdict)
        self.holds = holds


def spread(values, fmt):
    q1, q2, q3 = quartiles(values)
    return "%s [%s–%s]" % (fmt(q2), fmt(q1), fmt(q3))


def times_x(v):
    return "%.1f×" % v


def percent(v):
    return "%+.1f%%" % (v * 100)


def check(condition, message):
    if not condition:
        raise SystemExit("benchmark fixture check failed: " + message)


def page_of(db, sql, args, params):
    return db.query_page(sql, page=args["page"], limit=args["limit"],
                         do_count=args["doCount"], **params)


# -- figure 1 -------------------------------------------------------------------

def figure_1(fx, t, rounds):
    user, model, args, db = fx.user, fx.model, fx.page_args, fx.db
    tables = db.tables
    page, limit = args["page"], args["limit"]

    def ours():
        result, _status = t.build_sql(user, model, args)
        return db.sql_page(result.to_sql(), page, limit), result.params

    def core():
        return sa_core.compile_select(tables, user, args)

    def core_warm():
        return sa_core.warm_path(tables, user, args)

    # Both statements must give the same page, labels included.
    result, status = t.build_sql(user, model, args)
    check(status == 200, "build_sql answered %r" % (status,))
    mine = db.query_page(result.to_sql(), page=page, limit=limit, do_count=1, **result.params)
    with db.engine.connect() as conn:
        found = conn.execute(sa_core.build_select(tables, user, args))
        labels = list(found.keys())
        theirs = [tuple(r) for r in found]
    check(len(mine.data) == limit and mine.total > 2 * limit,
          "the request should fill page %d (total %r)" % (page, mine.total))
    check([list(r) for r in mine.data] == [labels] * len(mine.data),
          "labels differ: %s / %s" % (list(mine.data[0]), labels))
    check([tuple(r.values()) for r in mine.data] == theirs, "the two statements differ in rows")

    a, b, c = timing.interleaved([ours, core, core_warm], rounds)
    rows = []
    for label, peer, theirs in (("1a build_sql vs Core, compiled", "Core", b),
                                ("1b build_sql vs Core, warm path", "select + cache key", c)):
        speedup = ratios(theirs, a)
        holds = quartiles(speedup)[1] >= 20
        rows.append(Row(label, "ours %s, %s %s" % (fmt_time(quartiles(a)[1]), peer,
                                                   fmt_time(quartiles(theirs)[1])),
                        spread(speedup, times_x) + " faster", ">= 20× faster", holds))
    return rows


# -- figure 2 -------------------------------------------------------------------

def figure_2(fx, t, rounds):
    user, model, db = fx.user, fx.model, fx.db
    rows = []
    cases = [
        ("2a compile + page 3/20, count", fx.page_args, 0.15, max(rounds // 2, 5), 0.15),
        ("2b compile + page 1/20, indexed", fx.indexed_args, 1.00, rounds, 0.01),
    ]
    for label, args, goal, n_rounds, target in cases:
        result, _status = t.build_sql(user, model, args)
        sql, params = result.to_sql(), dict(result.params)

        def ours(args=args):
            result, _status = t.build_sql(user, model, args)
            return page_of(db, result.to_sql(), args, result.params)

        def bare(args=args, sql=sql, params=params):
            return page_of(db, sql, args, params)

        page = bare()
        check(len(page.data) > 0, "%s: the page is empty" % label)
        check([tuple(r.values()) for r in ours().data] == [tuple(r.values()) for r in page.data],
              "%s: compiled and bare pages differ" % label)
        a, b = timing.interleaved([ours, bare], n_rounds, target=target)
        over = [x - 1 for x in ratios(a, b)]
        holds = quartiles(over)[1] <= goal
        extra = "rows %d" % (page.total if page.total is not None else len(page.data))
        rows.append(Row(label,
                        "ours %s, bare %s (%s)" % (fmt_time(quartiles(a)[1]),
                                                   fmt_time(quartiles(b)[1]), extra),
                        spread(over, percent) + " over", "<= +%d%% over" % round(goal * 100),
                        holds))
    return rows


# -- figure 3 -------------------------------------------------------------------

def figure_3(fx, t, rounds):
    user, args = fx.user, fixture.wide_args()
    widths = sorted(fx.wide_models)
    funcs = []
    for w in widths:
        model = fx.wide_models[w]
        result, status = t.build_sql(user, model, args)
        check(status == 200, "build_sql over %s answered %r" % (model, status))
        # The property pass is made afresh on every call: its kept copy goes.
        kept = "/block/%s/%s" % (model, user.id)
        check(kept in t.cache, "no property pass kept for %s" % model)

        def compile_afresh(model=model, kept=kept):
            del t.cache[kept]
            return t.build_sql(user, model, args)
        funcs.append(compile_afresh)
    times = timing.interleaved(funcs, rounds)
    med = [quartiles(ts)[1] for ts in times]
    # Marginal cost per property of the last step against the first step,
    # per round: 1 means the cost grows on a straight line.
    (w0, w1, w2), (t0, t1, t2) = widths, times
    bend = [((c - b) / (w2 - w1)) / ((b - a) / (w1 - w0)) for a, b, c in zip(t0, t1, t2)]
    holds = quartiles(bend)[1] <= 1.25
    per_prop = ", ".join("%d: %s (%s/prop)" % (w, fmt_time(m), fmt_time(m / w))
                         for w, m in zip(widths, med))
    return [Row("3  build_sql by model width", per_prop,
                "slope %d→%d / %d→%d: %s" % (w1, w2, w0, w1, spread(bend, times_x)),
                "<= 1.25× (linear)", holds)]


# -- figure 4 -------------------------------------------------------------------

class CountingHandle:
    """The handle with its reads counted; everything else passes through."""

    def __init__(self, db):
        self._db = db
        self.reads = 0

    def __getattr__(self, name):
        value = getattr(self._db, name)
        if name in ("query", "query_one", "query_page"):
            def counted(*args, **kw):
                self.reads += 1
                return value(*args, **kw)
            return counted
        return value


def figure_4(fx, rounds):
    user, model, db = fx.user, fx.model, fx.db
    cold = Tessaly(db)
    cold.cache_enabled = False
    warm = Tessaly(db)
    counting = CountingHandle(db)
    probe = Tessaly(counting)
    for obj in (warm, probe):
        obj.model_info(model, user)
        check(obj.check_perm(user, model, "queryEnabled", Q).status == 200, "check_perm refused")
    counting.reads = 0
    for _ in range(100):
        probe.model_info(model, user)
        probe.check_perm(user, model, "queryEnabled", Q)
    warm_reads = counting.reads
    rows = []
    for label, call in (
            ("4a model_info cold vs warm", lambda obj: obj.model_info(model, user)),
            ("4b check_perm cold vs warm",
             lambda obj: obj.check_perm(user, model, "queryEnabled", Q)),
    ):
        a, b = timing.interleaved([lambda: call(cold), lambda: call(warm)], rounds)
        speedup = ratios(a, b)
        holds = quartiles(speedup)[1] >= 50 and warm_reads == 0
        rows.append(Row(label,
                        "cold %s, warm %s; warm reads %d" % (
                            fmt_time(quartiles(a)[1]), fmt_time(quartiles(b)[1]), warm_reads),
                        spread(speedup, times_x) + " faster warm",
                        ">= 50× faster, 0 reads", holds))
    return rows


# -- figure 5 -------------------------------------------------------------------

def figure_5(fx, quick):
    calls, descriptions = (20_000, 200) if quick else (200_000, 1_000)
    out = subprocess.run([sys.executable, os.path.join(HERE, "memory.py"), fx.path,
                          str(calls), str(descriptions)],
                         check=True, capture_output=True, text=True)
    m = json.loads(out.stdout)
    kib = 1024.0
    calls_growth = m["rss_after_calls"] - m["rss_before_calls"]
    blocks_growth = m["blocks_after_calls"] - m["blocks_before_calls"]
    per_desc = (m["rss_after_descriptions"] - m["rss_before_descriptions"]) / descriptions
    blocks_per_desc = (m["blocks_after_descriptions"] - m["blocks_before_descriptions"]) / descriptions
    reread_growth = m["rss_after_rereads"] - m["rss_after_descriptions"]
    reread_blocks = m["blocks_after_rereads"] - m["blocks_after_descriptions"]
    flat = calls_growth <= 1024 * kib and blocks_growth <= 1000
    reread_flat = reread_growth <= 256 * kib and reread_blocks <= 100
    return [
        Row("5a RSS over build_sql calls",
            "%d calls: RSS %.1f → %.1f MiB" % (calls, m["rss_before_calls"] / kib / kib,
                                               m["rss_after_calls"] / kib / kib),
            "%+.0f KiB, %+d blocks (%.2f B/call)" % (calls_growth / kib, blocks_growth,
                                                    calls_growth / calls),
            "<= +1 MiB, <= +1000 blocks", flat),
        Row("5b RSS per cached description",
            "%d descriptions: RSS %.1f → %.1f MiB" % (
                descriptions, m["rss_before_descriptions"] / kib / kib,
                m["rss_after_descriptions"] / kib / kib),
            "%.1f KiB (%.0f blocks) each; %d re-reads %+.0f KiB, %+d blocks" % (
                per_desc / kib, blocks_per_desc, m["rereads"], reread_growth / kib,
                reread_blocks),
            "re-reads flat (<= +256 KiB)", reread_flat),
    ]


# -- figure 6 -------------------------------------------------------------------

def figure_6(t, rounds):
    sizes = (2_500, 10_000, 40_000)
    funcs = []
    for n in sizes:
        ctx = {"v%d" % i: i + 1 for i in range(n)}
        sql = " and ".join("x = $v%d" % i for i in range(n))
        text, params = t.normalize_sql(sql, ctx)
        check(len(params) == n and "$" not in text, "normalize_sql left variables of %d" % n)
        funcs.append(lambda sql=sql, ctx=ctx: t.normalize_sql(sql, ctx))
    times = timing.interleaved(funcs, rounds)
    # Time per variable at the largest size against the smallest, per round:
    # 2-3x for a linear scan (the larger mappings fall out of the processor's
    # caches), 18x for one that compared each variable with every earlier one.
    growth = [(c / sizes[2]) / (a / sizes[0]) for a, _b, c in zip(*times)]
    holds = quartiles(growth)[1] <= 6
    per_var = ", ".join("%d: %s/var" % (n, fmt_time(quartiles(ts)[1] / n))
                        for n, ts in zip(sizes, times))
    return [Row("6  normalize_sql by variables", per_var,
                "per var %d / %d: %s" % (sizes[2], sizes[0], spread(growth, times_x)),
                "<= 6× (quadratic: 18×)", holds)]


# -- figure 7 -------------------------------------------------------------------

def figure_search(fx, t, rounds):
    user, model, db, args = fx.user, fx.model, fx.db, fx.page_args
    result, _status = t.build_sql(user, model, args)
    sql, params = result.to_sql(), dict(result.params)

    def ours():
        return t.search(user, model, args)[0]

    def bare():
        return page_of(db, sql, args, params)

    def core():
        return sa_core.execute_page(db.engine, db.tables, user, args)

    page, status = t.search(user, model, args)
    check(status == 200, "search answered %r" % (status,))
    theirs, total = core()
    check(page.total == total and [tuple(r.values()) for r in page.data] == [
        tuple(r) for r in theirs], "search and Core differ in rows or count")
    check([tuple(r.values()) for r in bare().data] == [tuple(r) for r in theirs],
          "search and the bare page differ")
    a, b, c = timing.interleaved([ours, bare, core], max(rounds // 2, 5), target=0.15)
    over = [x - 1 for x in ratios(a, b)]
    speedup = ratios(c, a)
    measured = "ours %s, bare %s, Core %s (rows %d)" % (
        fmt_time(quartiles(a)[1]), fmt_time(quartiles(b)[1]), fmt_time(quartiles(c)[1]), total)
    return [
        Row("7a search vs bare query_page", measured, spread(over, percent) + " over",
            "<= +5% over", quartiles(over)[1] <= 0.05),
        Row("7b search vs Core executing", "the same runs",
            spread(speedup, lambda v: "%.2f×" % v) + " faster", "faster (> 1×)",
            quartiles(speedup)[1] > 1),
    ]


# -- figure 8 -------------------------------------------------------------------

def peak_memory(func):
    """Peak of the memory that Python allocates during one call of ``func``."""
    tracemalloc.start()
    try:
        func()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def figure_export(fx, rounds):
    user, model, args = fx.exporter, fx.model, fixture.EXPORT_ARGS
    t = Tessaly(fx.db)
    directory = tempfile.mkdtemp(prefix="tessaly-bench-export-")
    saved_dir, xlsx.export_dir = xlsx.export_dir, directory
    try:
        # What export hands to the sheet writer: the same headers and rows,
        # as plain lists, are what openpyxl alone writes.
        handed = []

        def capture(info, title, headers, keys, rows):
            handed.append((title, list(headers), list(keys), rows))
            return xlsx.create_sheet(info, title, headers, keys, rows)

        tessaly_module.create_sheet = capture
        try:
            body, status = t.export(user, model, args)
        finally:
            tessaly_module.create_sheet = xlsx.create_sheet
        check(status == 200, "export answered %r" % (status,))
        os.remove(body["path"])
        [(title, headers, keys, data)] = handed
        check(len(data) == fixture.EXPORT_ROWS, "export wrote %d rows" % len(data))
        values = [[row.get(k) for k in keys] for row in data]
        handed.clear()
        del data

        def ours():
            body, _status = t.export(user, model, args)
            os.remove(body["path"])

        def alone():
            wb = openpyxl.Workbook(write_only=True)
            ws = wb.create_sheet(title)
            ws.append(headers)
            for row in values:
                ws.append(row)
            path = os.path.join(directory, "alone.xlsx")
            wb.save(path)
            os.remove(path)

        a, b = timing.interleaved([ours, alone], rounds, sizes=[1, 1])
        ratio = ratios(a, b)
        peaks = peak_memory(ours), peak_memory(alone)
    finally:
        xlsx.export_dir = saved_dir
        os.rmdir(directory)
    mib = 1024.0 * 1024.0
    return [Row("8  export of %d rows vs openpyxl" % fixture.EXPORT_ROWS,
                "ours %s, openpyxl %s; peak %.1f / %.1f MiB" % (
                    fmt_time(quartiles(a)[1]), fmt_time(quartiles(b)[1]), peaks[0] / mib,
                    peaks[1] / mib),
                spread(ratio, times_x) + " its time", "<= 1.5× its time",
                quartiles(ratio)[1] <= 1.5)]


# -- figures 9 and 10 -----------------------------------------------------------

def overhead_row(label, a, b, goal, extra):
    over = [x - 1 for x in ratios(a, b)]
    return Row(label,
               "ours %s, bare %s%s" % (fmt_time(quartiles(a)[1]), fmt_time(quartiles(b)[1]), extra),
               spread(over, percent) + " over", "<= +%d%% over" % round(goal * 100),
               quartiles(over)[1] <= goal)


def figure_create_many(fx, t, rounds):
    user, db, model = fx.user, fx.db, write_fixture.ENTRY
    base = write_fixture.entry_rows(1000)
    completed = [dict(r) for r in base]
    reply = t.create_many(user, model, completed)
    check(reply == (1000, 200), "create_many answered %r" % (reply[1:],))
    check(all(r["uid"] and r["status"] == "open" and r["orgId"] == user.orgId
              and r["createdBy"] == user.id and r["createdAt"] for r in completed),
          "create_many did not complete the rows")

    def ours():
        # The copies are part of the call: completion writes into its rows.
        return t.create_many(user, model, [dict(r) for r in base])

    def bare():
        return db.add_many("entries", completed)

    a, b = timing.interleaved([ours, bare], rounds, target=0.05)
    return [overhead_row("9  create_many 1,000 rows vs add_many", a, b, 0.25, "")]


def update_many_on(db, user, rounds, database):
    """Figure 10 on one database: update_many against the Core peer, and
    against the bare handle call as a diagnostic."""
    model = write_fixture.ENTRY
    t = Tessaly(db)
    ids = [r["id"] for r in db.query("select id from entries where orgId = :org order by id",
                                     org=user.orgId)][:1000]
    check(len(ids) == 1000, "only %d entries of the user's organisation" % len(ids))
    base = [{"id": i, "amount": 2.5, "note": "updated"} for i in ids]
    completed = [dict(r) for r in base]
    check(t.update_many(user, model, completed) == ({"message": "批量更新成功！"}, 200),
          "update_many refused the user's own entries")
    check(completed[0]["updatedBy"] == user.id, "update_many did not complete the rows")
    foreign = db.query_one("select id from entries where orgId <> :org", org=user.orgId)["id"]
    check(t.update_many(user, model, base[:1] + [{"id": foreign}])[1] == 403,
          "the row-level condition did not hold")
    update = sa_core.entries_update(db.tables["entries"])
    check(sa_core.update_entries(db.engine, update, user, base) == 1000,
          "Core did not match the user's own entries")
    stored = db.query_one("select count(*) as n from entries where orgId = :org and amount = 2.5"
                          " and note = 'updated' and updatedBy = :by", org=user.orgId, by=user.id)
    check(stored["n"] == 1000, "Core did not write the entries as update_many does")
    mixed = [{"id": ids[0], "amount": 7.25, "note": "x"}, {"id": foreign, "amount": 1, "note": "x"}]
    check(sa_core.update_entries(db.engine, update, user, mixed) == 1,
          "Core matched a foreign entry")
    check(db.query_one("select amount from entries where id = :id", id=ids[0])["amount"] == 2.5,
          "Core did not roll back a batch with a foreign entry")

    def ours():
        return t.update_many(user, model, [dict(r) for r in base])

    def core():
        return sa_core.update_entries(db.engine, update, user, base)

    def bare():
        # What the module hands to the handle, with the update time of the call.
        stamp = datetime.datetime.now()
        return db.update_many("entries", [dict(r, updatedAt=stamp) for r in completed])

    # Batches of about 0.1 s: one commit of the file database syncs it, which
    # varies more from call to call than the rest of the work.
    a, b, c = timing.interleaved([ours, core, bare], max(rounds // 2, 5), target=0.1)
    vs_core = ratios(a, b)
    over = [x - 1 for x in ratios(a, c)]
    label = "10 update_many 1,000 rows, row-level, %s" % database
    return [
        Row(label + ", vs Core",
            "ours %s, Core %s" % (fmt_time(quartiles(a)[1]), fmt_time(quartiles(b)[1])),
            spread(vs_core, lambda v: "%.2f×" % v) + " its time", "<= 1.4× its time",
            quartiles(vs_core)[1] <= 1.4),
        Row(label + ", vs bare update_many",
            "ours %s, bare %s" % (fmt_time(quartiles(a)[1]), fmt_time(quartiles(c)[1])),
            spread(over, percent) + " over", "diagnostic", None),
    ]


def figure_update_many(fx, rounds):
    rows = update_many_on(fx.db, fx.user, rounds, "SQLite")
    db = write_fixture.entry_database(fx.user)
    if db is None:
        return rows + [Row("10 update_many 1,000 rows, row-level, MariaDB",
                           "not run: no MariaDB server (make bench starts one)", "-",
                           "<= 1.4× its time", None)]
    try:
        server = db.query_one("select version() as v")["v"].split("-")[0]
        return rows + update_many_on(db, fx.user, rounds, "MariaDB %s" % server)
    finally:
        db.dispose()


# -- figure 11 ------------------------------------------------------------------

def figure_sequences(quick):
    label = "11 sequence numbers, 8 threads"
    db = write_fixture.sequence_database()
    if db is None:
        return [Row(label, "not run: no MariaDB server (make bench starts one)", "-",
                    "0 duplicates", None)]
    per_thread = 100 if quick else 400
    t = Tessaly(db)
    user = Dict(id=1, orgId="org1")
    numbers = []
    errors = []
    start = threading.Barrier(9)

    def draw():
        mine = []
        try:
            start.wait()
            for _ in range(per_thread):
                mine.append(t.generate_seq(write_fixture.SEQUENCE, user))
        except Exception as error:  # reported in the table
            errors.append(error)
        numbers.extend(mine)

    threads = [threading.Thread(target=draw) for _ in range(8)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    counter = db.query_one("select value from _seq_value")["value"]
    server = db.query_one("select version() as v")["v"]
    db.dispose()
    check(not errors, "sequence numbering failed: %r" % (errors[:1],))
    duplicates = len(numbers) - len(set(numbers))
    return [Row(label + " (MariaDB %s)" % server.split("-")[0],
                "%d numbers in %.2f s, counter %d" % (len(numbers), elapsed, counter),
                "%.0f numbers/s, %d duplicates" % (len(numbers) / elapsed, duplicates),
                "0 duplicates", duplicates == 0 and counter == len(numbers))]


# -- table ----------------------------------------------------------------------

def print_table(rows, header):
    heads = ("figure", "measured (medians)", "ratio: median [IQR]", "goal", "holds")
    cells = [heads] + [r.cells for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(heads))]
    line = "  ".join("-" * w for w in widths)
    print(header)
    print(line)
    for i, c in enumerate(cells):
        print("  ".join(s.ljust(w) for s, w in zip(c, widths)).rstrip())
        if i == 0:
            print(line)
    print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and calls")
    ap.add_argument("--rows", type=int, default=100_000, help="rows of the orders table")
    ap.add_argument("--strict", action="store_true", help="exit 1 when a goal is missed")
    opts = ap.parse_args()
    rounds = 11 if opts.quick else 51

    started = time.perf_counter()
    fx = fixture.build(rows=opts.rows)
    try:
        t = Tessaly(fx.db)
        rows = []
        rows += figure_1(fx, t, rounds)
        rows += figure_2(fx, t, rounds)
        rows += figure_3(fx, t, rounds)
        rows += figure_4(fx, rounds)
        rows += figure_5(fx, opts.quick)
        rows += figure_6(t, rounds)
        rows += figure_search(fx, t, rounds)
        rows += figure_export(fx, 3 if opts.quick else 9)
        write_fixture.add_entry_model(fx)
        rows += figure_create_many(fx, t, rounds)
        rows += figure_update_many(fx, rounds)
        rows += figure_sequences(opts.quick)
    finally:
        fixture.dispose(fx)
    header = ("velmora.db._tessaly benchmark: Python %s, SQLAlchemy %s, SQLite %s, %d orders, "
              "%d rounds, %.0f s" % (platform.python_version(), sqlalchemy.__version__,
                                     fx.db.engine.dialect.dbapi.sqlite_version, fx.rows,
                                     rounds, time.perf_counter() - started))
    print_table(rows, header)
    return 1 if opts.strict and any(r.holds is False for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
