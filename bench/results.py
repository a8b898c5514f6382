"""The records of bench/results: their names, writing one, reading one.

Every driver writes one JSON document of schema 2: a `build` record (what was measured, read
before anything is), a `machine` record, and its own results; docs/_ext/bench_results.py and
bench/compare.py read them.
"""

from __future__ import annotations

import datetime
import json
import os
import socket

from bench.harness import HERE

RESULTS = os.path.join(HERE, "results")
SCHEMA = 2


def unused_results_path(name: str) -> str:
    """bench/results/<name>.json, or <name>-2.json, <name>-3.json, ... where a run earlier the
    same day has written that one: a second run never overwrites the results of the first."""
    path = os.path.join(RESULTS, f"{name}.json")
    copy = 1
    while os.path.exists(path):
        copy += 1
        path = os.path.join(RESULTS, f"{name}-{copy}.json")
    return path


def default_results_path(when: datetime.datetime, benchmark: str | None, quick: bool) -> str:
    """<date>-<host>[-<benchmark>][-quick].json in bench/results: a quick run is named apart, so
    it never overwrites the day's full results."""
    name = f"{when:%Y-%m-%d}-{socket.gethostname()}"
    if benchmark:
        name += f"-{benchmark}"
    return unused_results_path(name + ("-quick" if quick else ""))


def write_results(path: str, document: dict) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(document, f, indent=1)
        f.write("\n")


def read_results(path: str) -> dict:
    with open(path) as f:
        return json.load(f)
