"""Repeated timing with a warm-up, shared by both workers (standard library only)."""

from __future__ import annotations

import argparse
import math
import statistics
import time
from collections.abc import Callable

# How long each mode may spend on one measurement, and how many samples it takes.
PROFILES = {
    "full": {
        "budget_s": 3.0,
        "min_reps": 5,
        "max_reps": 25,
        "small_min_reps": 51,
        "small_max_reps": 2001,
        "small_budget_s": 1.5,
        "batch_s": 2e-3,
    },
    "quick": {
        "budget_s": 0.2,
        "min_reps": 3,
        "max_reps": 5,
        "small_min_reps": 11,
        "small_max_reps": 201,
        "small_budget_s": 0.15,
        "batch_s": 5e-4,
    },
}


def measure(fn: Callable[[], object], profile: str, *, warmup: int = 1, min_reps: int | None = None) -> dict:
    """Median time of one call of fn, after `warmup` untimed calls.

    A call much shorter than a millisecond is timed in batches of calls (a batch lasting about
    `batch_s`), and the median is taken over the batches' per-call times, so clock resolution and
    the timer's own cost do not show; such calls are sampled until thousands have run.
    `min_reps` lowers the profile's least number of samples, for calls of seconds.
    """
    p = PROFILES[profile]
    for _ in range(warmup):
        fn()
    # The fastest of three probe calls decides between single calls and batches: one call alone
    # can be descheduled on a busy machine and make a tiny call look like a long one.
    single = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        single = min(single, time.perf_counter() - t0)
    if single < p["batch_s"] / 4:
        # Refine the estimate over a few calls: the first one may still pay for cold caches.
        n = max(1, int(p["batch_s"] / max(single, 1e-8)))
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        single = (time.perf_counter() - t0) / n
        batch = max(1, math.ceil(p["batch_s"] / max(single, 1e-9)))
        min_reps, max_reps, budget = p["small_min_reps"], p["small_max_reps"], p["small_budget_s"]
    else:
        batch = 1
        min_reps = p["min_reps"] if min_reps is None else min(min_reps, p["min_reps"])
        max_reps, budget = p["max_reps"], p["budget_s"]

    samples: list[float] = []
    deadline = time.perf_counter() + budget
    while len(samples) < max_reps and (len(samples) < min_reps or time.perf_counter() < deadline):
        t0 = time.perf_counter()
        for _ in range(batch):
            fn()
        samples.append((time.perf_counter() - t0) / batch)
    return {
        "median_s": statistics.median(samples),
        "min_s": min(samples),
        "max_s": max(samples),
        "samples": len(samples),
        "calls_per_sample": batch,
        "calls": len(samples) * batch,
    }


def worker_parser(description: str) -> argparse.ArgumentParser:
    """The options every worker takes from bench/run.py: the cases, its thread count, the timing
    profile and where its JSON goes."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--shapes", required=True)
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--profile", choices=sorted(PROFILES), default="full")
    parser.add_argument("--out", required=True)
    return parser
