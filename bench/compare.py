"""Sets two benchmark results side by side: every case both measured, its time in each and the
ratio B / A (below 1: B is faster), so that a before and after is this tool's output.

    .venv/bin/python -m bench.compare A.json B.json

Reads the results of bench/run.py (quilt's fold of each case, and torch's where both runs timed
it), of bench/sliding.py (each method's total time and the time it adds beside the predictor)
and of bench/dask_scaling.py (each run from Zarr to Zarr), by thread count. Each side's commit
and whether its tree was clean head the table: a ratio between runs of unknown code says little.
Exits with 2 when the files are of different benchmarks or share no case.
"""

from __future__ import annotations

import sys
from collections.abc import Iterator

from bench.results import read_results

# (case, threads, what) -> seconds
Times = dict[tuple[str, str, str], float]


def kind(document: dict) -> str:
    if "shapes" in document:
        return "fold"
    if "clusters" in document:
        return "dask"
    if "cases" in document and "results" in document:
        return "sliding"
    raise ValueError("not a result of bench/run.py, bench/sliding.py or bench/dask_scaling.py")


def _fold_times(document: dict) -> Iterator[tuple[tuple[str, str, str], float]]:
    for case, record in document["shapes"].items():
        for threads, row in record["results"].items():
            for peer in ("quilt", "torch"):
                timing = row.get(peer)
                if timing and timing.get("median_s"):
                    yield (case, threads, f"{peer} fold"), timing["median_s"]


def _sliding_times(document: dict) -> Iterator[tuple[tuple[str, str, str], float]]:
    for case, by_threads in document["results"].items():
        for threads, methods in by_threads.items():
            for method, row in methods.items():
                if not isinstance(row, dict):
                    continue
                for field, label in (("total_s", "total"), ("added_within_s", "added")):
                    if row.get(field) is not None:
                        yield (case, threads, f"{method} {label}"), row[field]


def _dask_times(document: dict) -> Iterator[tuple[tuple[str, str, str], float]]:
    threads = str(document.get("processors", ""))
    if document.get("single", {}).get("end_to_end_s"):
        yield ("quilt.fold, Zarr to Zarr", threads, "end to end"), document["single"]["end_to_end_s"]
    if document.get("threads", {}).get("median_s"):
        yield ("threaded scheduler", threads, "Zarr to Zarr"), document["threads"]["median_s"]
    for run in document.get("clusters", []):
        name = f"LocalCluster, {run['workers']} workers x {run['native_threads']} native"
        yield (name, threads, "Zarr to Zarr"), run["median_s"]


READERS = {"fold": _fold_times, "sliding": _sliding_times, "dask": _dask_times}


def times(document: dict) -> Times:
    return dict(READERS[kind(document)](document))


def describe(document: dict) -> str:
    build = document.get("build") or {}
    commit = build.get("commit")
    clean = build.get("tree_clean")
    state = {True: "clean tree", False: "changed tree", None: "tree state unknown"}[clean]
    machine = document.get("machine", {})
    return (
        f"{document.get('date', 'undated')}, commit {commit[:12] if commit else 'unknown'} "
        f"({state}), {machine.get('cpu_model', 'unknown machine')}"
    )


def format_seconds(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def table(a: Times, b: Times) -> list[str]:
    lines = ["| case | threads | what | A | B | B / A |", "|---|---|---|---|---|---|"]
    for key in a:
        if key in b:
            case, threads, what = key
            lines.append(
                f"| {case} | {threads} | {what} | {format_seconds(a[key])} | "
                f"{format_seconds(b[key])} | {b[key] / a[key]:.3f} |"
            )
    return lines


def main(arguments: list[str]) -> int:
    if len(arguments) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    documents = []
    for path in arguments:
        documents.append(read_results(path))
    try:
        kinds = [kind(document) for document in documents]
    except ValueError as error:
        print(f"compare: {error}", file=sys.stderr)
        return 2
    if kinds[0] != kinds[1]:
        print(f"compare: {arguments[0]} is a {kinds[0]} result, {arguments[1]} a {kinds[1]} result", file=sys.stderr)
        return 2
    a, b = (times(document) for document in documents)
    rows = table(a, b)
    if len(rows) == 2:
        print("compare: the two results share no case and thread count", file=sys.stderr)
        return 2
    print(f"A: {arguments[0]}: {describe(documents[0])}")
    print(f"B: {arguments[1]}: {describe(documents[1])}")
    print()
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
