"""Interleaved timing: the contenders of one comparison run in alternating
batches within the same process (A B, B A, A B, ...), so that drift of the
machine (frequency, other load, cache state) falls on all of them alike.
Each batch gives a time per call; each round gives one ratio; a figure is
the median of the per-round values with their interquartile range."""

import gc
import statistics
import time

_clock = time.perf_counter


def batch_time(func, n):
    """Seconds per call of ``func`` over ``n`` calls, garbage collection off
    during the batch (as timeit does) and run before it."""
    gc.collect()
    gc.disable()
    try:
        start = _clock()
        for _ in range(n):
            func()
        return (_clock() - start) / n
    finally:
        gc.enable()


def calibrate(func, target):
    """Calls per batch so that one batch takes about ``target`` seconds."""
    func()  # warm-up
    n = 1
    while True:
        per_call = batch_time(func, n)
        if per_call * n >= target / 4 or n >= 1 << 20:
            return max(1, int(round(target / max(per_call, 1e-9))))
        n *= 4


def interleaved(funcs, rounds, target=0.01, sizes=None):
    """Per-call times of each of ``funcs`` (a list of callables), one list
    per function with one value per round.  The order of the batches
    reverses every round."""
    sizes = sizes or [calibrate(f, target) for f in funcs]
    times = [[] for _ in funcs]
    for r in range(rounds):
        order = range(len(funcs)) if r % 2 == 0 else reversed(range(len(funcs)))
        for i in order:
            times[i].append(batch_time(funcs[i], sizes[i]))
    return times


def quartiles(values):
    """(25th percentile, median, 75th percentile)."""
    values = sorted(values)
    if len(values) == 1:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


def ratios(a, b):
    """Per-round ratios a/b."""
    return [x / y for x, y in zip(a, b)]


def fmt_time(seconds):
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    if seconds >= 1e-6:
        return "%.1f µs" % (seconds * 1e6)
    return "%.0f ns" % (seconds * 1e9)
