"""Benchmarks _quilt_native.fold_add against PyTorch's fold, a plain NumPy loop and the copy
bandwidth of the machine, and prints a markdown table.

    .venv/bin/python -m bench.run [--quick] [--shapes a,b] [--no-torch] [--threads N] [--json PATH]
                                  [--rounds N] [--no-package] [--package-baseline PYTHONPATH]

Every measurement runs in a fresh process, one per peer, thread count and round, because quilt's
worker pool fixes its size when a process first computes (QUILT_NUM_THREADS is passed explicitly)
and torch is timed in its own Python 3.11 environment, which bench.environments creates on first use in
build/bench-torch-venv. The copy-bandwidth program is built with g++ into build/bench-bin.
The folds are timed in rounds (three unless --rounds says otherwise; one with --quick), quilt's
and torch's in turns, and each case's time is the median over its rounds.
A second table times the package's calls (bench.worker_package): quilt.reconstruct against
quilt.fold, tiny calls of both against torch's fold per call, a 3-D fold against the NumPy
loop, and folds of float16 and bfloat16 patches against the float32 fold of the same values;
--package-baseline runs the same worker on an older build as well, for before and after.
Results go to bench/results/<date>-<host>.json (<date>-<host>-quick.json for --quick; a later
run the same day adds -2, -3, ...), with a .png chart beside them when matplotlib is importable.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import json
import os
import platform
import statistics
import sys
import tempfile

from bench import shapes as shapes_mod
from bench.environments import torch_python
from bench.harness import BUILD, first_line, log
from bench.machine import build_description, default_thread_count, machine_description, quilt_version
from bench.plots import draw_chart
from bench.results import SCHEMA, default_results_path, write_results
from bench.tables import markdown_table, package_table, workflow_table
from bench.workers import BANDWIDTH, copy_bandwidth, copy_bandwidth_binary, module_command, run_worker, thread_env

# The package worker's groups of calls (its --shapes): reconstruct and the workflow, tiny calls, the 3-D
# fold, half-precision folds.
PACKAGE_CASES = "reconstruct,tiny,volume,half"


@dataclasses.dataclass(frozen=True)
class Settings:
    """What one run measures, from its command line."""

    names: list[str]
    profile: str
    thread_counts: list[int]
    rounds: int
    torch: bool
    package: bool
    package_baseline: str | None
    json_path: str
    now: datetime.datetime


def parse_settings(argv: list[str] | None) -> Settings:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="few repetitions and, unless --shapes says otherwise, only the small cases"
    )
    parser.add_argument("--shapes", help="comma-separated cases: " + ",".join(shapes_mod.SHAPES))
    parser.add_argument("--no-torch", action="store_true", help="leave PyTorch out")
    parser.add_argument(
        "--threads", type=int, help="the 'all threads' count (default: quilt's own default, asked of the module)"
    )
    parser.add_argument("--json", help="where the results go (default bench/results/<date>-<host>[-quick].json)")
    parser.add_argument(
        "--no-package",
        action="store_true",
        help="leave out the package's calls (reconstruct, tiny calls, 3-D); --shapes leaves them out too",
    )
    parser.add_argument(
        "--rounds",
        type=int,
        help="how many times the folds of quilt and torch are timed, in turns, "
        "each case's time being the median of its rounds (default: 3, "
        "with --quick 1)",
    )
    parser.add_argument(
        "--package-baseline",
        metavar="PYTHONPATH",
        help="also time the package's calls with the _quilt_native and quilt found on this path (an older build)",
    )
    args = parser.parse_args(argv)

    if args.shapes:
        names = [n.strip() for n in args.shapes.split(",") if n.strip()]
        unknown = [n for n in names if n not in shapes_mod.SHAPES]
        if unknown:
            parser.error(f"unknown shape(s) {', '.join(unknown)}; known: {', '.join(shapes_mod.SHAPES)}")
    else:
        names = list(shapes_mod.QUICK_SHAPES if args.quick else shapes_mod.SHAPES)
    all_threads = args.threads if args.threads is not None else default_thread_count()
    if all_threads < 1:
        parser.error("--threads must be at least 1")
    rounds = args.rounds if args.rounds is not None else (1 if args.quick else 3)
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    now = datetime.datetime.now()
    return Settings(
        names=names,
        profile="quick" if args.quick else "full",
        thread_counts=sorted({1, all_threads}),
        rounds=rounds,
        torch=not args.no_torch,
        # A run restricted to named fold cases leaves the package's calls out too.
        package=not args.no_package and not args.shapes,
        package_baseline=args.package_baseline,
        json_path=args.json or default_results_path(now, None, args.quick),
        now=now,
    )


@dataclasses.dataclass
class FoldRounds:
    """The fold workers' records: per case and thread count, each round's of quilt and torch."""

    results: dict[str, dict[int, dict]]
    torch_info: dict | None
    # quilt's output against torch's, element by element, where their hashes differ.
    comparisons: dict[str, dict]
    notes: list[str]


def cases_worker_command(
    python: str, worker: str, cases: str, threads: int, profile: str, out_path: str, *flags: str
) -> list[str]:
    """The command that runs a worker with the options every worker takes (timing.worker_parser):
    `cases` (comma-separated names), its thread count, the profile and where its record goes;
    `flags` are the worker's own."""
    return module_command(
        python,
        worker,
        "--shapes",
        cases,
        "--threads",
        str(threads),
        "--profile",
        profile,
        "--out",
        out_path,
        *flags,
    )


def time_folds(settings: Settings, bw_binary: str, tpython: str | None, tmp: str) -> FoldRounds:
    """The folds of quilt and torch, timed in rounds.

    The host's load moves within minutes, so the folds of quilt and torch are timed in turns, a
    round of each after the other: every case's time, and its share of the limit beside it, is
    the median over rounds spread across the run. The first round also times the package calls of
    the workflow, the NumPy loop and torch's unfold.
    """
    names, profile, rounds = settings.names, settings.profile, settings.rounds
    found = FoldRounds(results={n: {} for n in names}, torch_info=None, comparisons={}, notes=[])
    quilt_hashes: dict[str, str] = {}
    expect_path = os.path.join(tmp, "quilt-hashes.json")
    for r in range(rounds):
        which = f", round {r + 1} of {rounds}" if rounds > 1 else ""
        for t in settings.thread_counts:
            log(f"quilt, {t} thread(s){which}" + (" (and the NumPy loop)" if t == 1 and r == 0 else ""))
            out_path = os.path.join(tmp, f"quilt-{t}-{r}.json")
            cmd = cases_worker_command(
                sys.executable,
                "worker_quilt",
                ",".join(names),
                t,
                profile,
                out_path,
                "--bandwidth-probe",
                bw_binary,
                *map(str, BANDWIDTH[profile]),
            )
            if r == 0 and t == 1:
                cmd.append("--numpy-loop")
            if r > 0:
                cmd.append("--fold-only")
            doc = run_worker(cmd, thread_env(t), out_path)
            for n in names:
                found.results[n].setdefault(t, {}).setdefault("quilt_rounds", []).append(doc["shapes"][n])
                quilt_hashes.setdefault(n, doc["shapes"][n]["output_sha256"])
        if not tpython:
            continue
        if r == 0:
            with open(expect_path, "w") as f:
                json.dump(quilt_hashes, f)
        for t in settings.thread_counts:
            log(f"torch, {t} thread(s){which}")
            out_path = os.path.join(tmp, f"torch-{t}-{r}.json")
            cmd = cases_worker_command(tpython, "worker_torch", ",".join(names), t, profile, out_path)
            cmd += ["--expect", expect_path, "--dump-dir", tmp] if r == 0 else ["--fold-only"]
            doc = run_worker(cmd, thread_env(t), out_path)
            found.torch_info = {k: doc[k] for k in ("torch_version", "numpy_version", "python")}
            if doc["torch_threads"] != t and r == 0:
                found.notes.append(f"torch ran with {doc['torch_threads']} threads when asked for {t}")
            for n in names:
                rec = doc["shapes"][n]
                found.results[n][t].setdefault("torch_rounds", []).append(rec)
                dumped = rec.get("dumped_output")
                if dumped and n not in found.comparisons:
                    cmp_path = os.path.join(tmp, f"compare-{n}.json")
                    found.comparisons[n] = run_worker(
                        module_command(
                            sys.executable,
                            "worker_quilt",
                            "--shapes",
                            n,
                            "--threads",
                            "1",
                            "--compare",
                            dumped,
                            "--out",
                            cmp_path,
                        ),
                        thread_env(1),
                        cmp_path,
                    )
                if dumped:
                    os.remove(dumped)
    if not tpython:
        found.notes.append("PyTorch left out (--no-torch)")
    return found


def time_package(settings: Settings, tpython: str | None, tmp: str) -> dict[str, dict[str, dict]]:
    """The package's calls, per build (the current one, and the baseline's where asked) and
    thread count, and torch's unfold of the same images."""
    package: dict[str, dict[str, dict]] = {}
    builds: dict[str, str | None] = {"current": None}
    if settings.package_baseline:
        builds["baseline"] = settings.package_baseline
    for build, path in builds.items():
        for t in settings.thread_counts:
            log(f"package calls ({build} build), {t} thread(s)")
            out_path = os.path.join(tmp, f"package-{build}-{t}.json")
            cmd = cases_worker_command(sys.executable, "worker_package", PACKAGE_CASES, t, settings.profile, out_path)
            if t == 1 and build == "current":
                cmd.append("--numpy-loop")
            env = thread_env(t)
            if path:
                env["PYTHONPATH"] = path
            package.setdefault(build, {})[str(t)] = run_worker(cmd, env, out_path)
    if tpython:
        # torch's unfold of the same images, beside quilt.unfold in the package table.
        # The package's fold cases (--quick: the first) and the tiny one.
        cases = [n for n in shapes_mod.UNFOLD_SHAPES if n != "tiny"]
        unfold_names = ",".join([*cases[: 1 if settings.profile == "quick" else None], "tiny"])
        for t in settings.thread_counts:
            log(f"torch unfold of the package's cases, {t} thread(s)")
            out_path = os.path.join(tmp, f"package-torch-{t}.json")
            cmd = cases_worker_command(
                tpython, "worker_torch", unfold_names, t, settings.profile, out_path, "--unfold-only"
            )
            package.setdefault("torch", {})[str(t)] = run_worker(cmd, thread_env(t), out_path)
    return package


def timing_over_rounds(records: list[dict]) -> dict:
    """One measurement's rounds (timing.measure's records) as one: the median of the rounds'
    medians, with the extremes and counts over all of them."""
    medians = [r["median_s"] for r in records]
    return {
        "median_s": statistics.median(medians),
        "min_s": min(r["min_s"] for r in records),
        "max_s": max(r["max_s"] for r in records),
        "samples": sum(r["samples"] for r in records),
        "calls_per_sample": max(r["calls_per_sample"] for r in records),
        "calls": sum(r["calls"] for r in records),
        "round_medians_s": medians,
    }


def limit_beside_over_rounds(bytes_moved: int, quilt_rounds: list[dict]) -> dict:
    """The copy limit beside a case in each round, set by the higher of the two rates measured
    right before and right after that round's timing (the stricter limit), and the round's share
    of it; the case's figures are the medians over rounds. Each share sets a round's time against
    its own limit, never against another round's."""
    beside = [{k: rec[k] for k in ("bandwidth_before", "bandwidth_after") if k in rec} for rec in quilt_rounds]
    limits, shares = [], []
    for probes, rec in zip(beside, quilt_rounds):
        if probes:
            limit = bytes_moved / max(p["best_bytes_per_s"] for p in probes.values())
            limits.append(limit)
            shares.append(limit / rec["quilt"]["median_s"])
    return {
        "bandwidth_beside": beside,
        "limit_beside_s": statistics.median(limits) if limits else None,
        "share_of_limit_beside": statistics.median(shares) if shares else None,
        "round_shares_of_limit_beside": shares,
    }


def shape_document(
    n: str, settings: Settings, folds: FoldRounds, bandwidth: dict[int, dict], problems: list[str]
) -> dict:
    """One case's record: its rounds put together per thread count, and the checks across
    workers (a failed check is added to `problems`)."""
    thread_counts, results, comparisons = settings.thread_counts, folds.results, folds.comparisons
    s = shapes_mod.SHAPES[n]
    per_t = {}
    numpy_rec = results[n][1]["quilt_rounds"][0].get("numpy")
    numpy_s = None if numpy_rec is None or numpy_rec["skipped"] else numpy_rec["median_s"]
    input_hashes: set[str] = set()
    quilt_out: set[str] = set()
    columns_out: set[str] = set()
    torch_out: set[str] = set()
    unfold_out: set[str] = set()
    torch_unfold_out: set[str] = set()
    for t in thread_counts:
        quilt_rounds = results[n][t]["quilt_rounds"]
        torch_rounds = results[n][t].get("torch_rounds", [])
        qd = quilt_rounds[0]  # the round that also timed the workflow and the NumPy loop
        td = torch_rounds[0] if torch_rounds else None
        for rec in quilt_rounds + torch_rounds:
            input_hashes.add(rec["input_sha256"])
        quilt_out.update(rec["output_sha256"] for rec in quilt_rounds)
        columns_out.update(rec["columns_sha256"] for rec in quilt_rounds)
        torch_out.update(rec["output_sha256"] for rec in torch_rounds)
        unfold_out.add(qd["workflow"]["unfold_sha256"])
        if td:
            torch_unfold_out.add(td["unfold_sha256"])
        quilt_timing = timing_over_rounds([rec["quilt"] for rec in quilt_rounds])
        torch_timing = timing_over_rounds([rec["torch"] for rec in torch_rounds]) if td else None
        quilt_s = quilt_timing["median_s"]
        torch_s = torch_timing["median_s"] if td else None
        columns_timing = timing_over_rounds([rec["columns"] for rec in quilt_rounds])
        torch_fold_s = timing_over_rounds([rec["torch_fold_only"] for rec in torch_rounds])["median_s"] if td else None
        bps = bandwidth[t]["best_bytes_per_s"]
        limit_s = s.bytes_moved / bps
        beside = limit_beside_over_rounds(s.bytes_moved, quilt_rounds)
        flow = qd["workflow"]
        # The workflow's calls are set against the fold of their own round, timed in the same
        # process moments before them.
        flow_fold_s = qd["quilt"]["median_s"]
        torch_unfold_s = td["unfold"]["median_s"] if td else None
        per_t[str(t)] = {
            "workflow": {
                "unfold": flow["unfold"],
                "coverage": flow["coverage"],
                "reconstruct": flow["reconstruct"],
                "torch_unfold": td["unfold"] if td else None,
                "unfold_over_torch": (flow["unfold"]["median_s"] / torch_unfold_s if torch_unfold_s else None),
                "fold": qd["quilt"],
                "unfold_over_fold": flow["unfold"]["median_s"] / flow_fold_s,
                "coverage_over_fold": flow["coverage"]["median_s"] / flow_fold_s,
                "reconstruct_over_fold": flow["reconstruct"]["median_s"] / flow_fold_s,
            },
            "quilt": quilt_timing,
            "torch": torch_timing,
            "numpy": numpy_rec,
            "limit_s": limit_s,
            "share_of_limit": limit_s / quilt_s,
            **beside,
            "quilt_over_torch": quilt_s / torch_s if torch_s else None,
            # quilt.fold_columns on torch's own input, against torch's fold of it (both
            # without the window's multiplication).
            "columns": columns_timing,
            "torch_fold_only_s": torch_fold_s,
            "columns_over_torch": columns_timing["median_s"] / torch_fold_s if torch_fold_s else None,
            "quilt_over_numpy": quilt_s / numpy_s if numpy_s else None,
        }
    checks = {
        "inputs_identical": len(input_hashes) == 1,
        "quilt_same_for_all_thread_counts": len(quilt_out) == 1,
        "quilt_output_sha256": sorted(quilt_out)[0],
        "torch_output_sha256": sorted(torch_out) if torch_out else None,
        "quilt_equals_torch": (quilt_out == torch_out) if torch_out else None,
        "columns_equal_fold": columns_out == quilt_out,
        "unfold_same_for_all_thread_counts": len(unfold_out) == 1,
        "unfold_equals_torch": (unfold_out == torch_unfold_out) if torch_unfold_out else None,
    }
    if n in comparisons:
        checks["difference_from_torch"] = comparisons[n]
    if not checks["inputs_identical"]:
        problems.append(f"{n}: the workers' inputs differ (SHA-256 {sorted(input_hashes)})")
    if not checks["quilt_same_for_all_thread_counts"]:
        problems.append(f"{n}: quilt's output differs between thread counts")
    if not checks["columns_equal_fold"]:
        problems.append(f"{n}: quilt.fold_columns's output differs from quilt's fold of the same patches")
    if not checks["unfold_same_for_all_thread_counts"]:
        problems.append(f"{n}: quilt.unfold's patches differ between thread counts")
    if checks["unfold_equals_torch"] is False:
        problems.append(f"{n}: quilt.unfold's patches are not those of torch's unfold")
    if checks["quilt_equals_torch"] is False:
        c = comparisons.get(n)
        detail = (
            f" ({c['elements_differing']} of {c['elements']} elements, max abs difference {c['max_abs_diff']:.3g})"
            if c
            else ""
        )
        problems.append(f"{n}: quilt's output is not bit-identical to torch's{detail}")
    return {
        "shape": {
            "c": s.c,
            "h": s.h,
            "w": s.w,
            "ph": s.ph,
            "pw": s.pw,
            "sh": s.sh,
            "sw": s.sw,
            "dtype": s.dtype,
            "window": "hann" if s.window else None,
            "l": s.l,
        },
        "stands_for": s.stands_for,
        "bytes_moved": s.bytes_moved,
        "results": per_t,
        "checks": checks,
    }


def package_problems(package: dict) -> list[str]:
    """What the package worker's records show wrong: quilt.unfold's patches not those of torch's,
    unfold into out= differing from a new result, half-precision calls differing from float32."""
    problems: list[str] = []
    # quilt.unfold's patches of the package's cases: the same for every thread count, and torch's.
    for t_doc in package.get("current", {}).values():
        for name, rec in t_doc.get("reconstruct", {}).items():
            torch_rec = package.get("torch", {}).get(str(t_doc["threads"]), {}).get("shapes", {}).get(name)
            if torch_rec and torch_rec["unfold_sha256"] != rec["unfold_sha256"]:
                problems.append(
                    f"package {name}: quilt.unfold's patches are not those of torch's "
                    f"unfold at {t_doc['threads']} thread(s)"
                )
            if rec.get("unfold_out_sha256", rec["unfold_sha256"]) != rec["unfold_sha256"]:
                problems.append(
                    f"package {name}: quilt.unfold into out= differs from its new "
                    f"result at {t_doc['threads']} thread(s)"
                )
        for name, rec in (t_doc.get("half") or {}).items():
            for fmt, entry in rec.get("formats", {}).items():
                for call in ("fold", "reconstruct"):
                    if not entry[f"{call}_same_bits"]:
                        problems.append(
                            f"package {name}: quilt.{call} of {fmt} patches differs "
                            f"from the float32 call on the same values at "
                            f"{t_doc['threads']} thread(s)"
                        )
    return problems


def print_report(
    settings: Settings,
    shape_docs: dict,
    package: dict,
    bandwidth: dict[int, dict],
    machine: dict,
    versions: dict,
    torch_info: dict | None,
    problems: list[str],
    tpython: str | None,
) -> None:
    names, thread_counts, rounds = settings.names, settings.thread_counts, settings.rounds
    table = markdown_table(names, thread_counts, shape_docs, include_torch=tpython is not None)
    print(table)
    print()
    print(workflow_table(names, thread_counts, shape_docs, include_torch=tpython is not None))
    print()
    print(
        "The patch workflow through the package: quilt.unfold of the case's image (against "
        "torch's unfold, in its own column layout), quilt.coverage of the case's window and "
        "quilt.reconstruct of the patches, each also as a multiple of the fold's time"
        + (" in the same round (the first)" if rounds > 1 else " above")
        + "."
    )
    print(
        (
            "Times are medians per call"
            + (f", each the median of {rounds} rounds timed in turns with the peer's" if rounds > 1 else "")
            + ". "
        )
        + "quilt / torch and quilt / NumPy: quilt's time divided by "
        "the peer's, so below 1 means quilt is faster. fold_columns: quilt.fold_columns on "
        "torch's own input (the columns, already multiplied by the window where the case has "
        "one), its output the fold's bit for bit; fold_columns / torch sets it against torch's "
        "fold of the same windowed columns, the multiplication left out of both. The NumPy loop "
        "is single-threaded, so every row compares with the same time. Copy limit: the bytes "
        "that must move (patches read, output written) at the measured copy bandwidth of that "
        "many threads; share of limit: copy limit divided by quilt's time; share, limit "
        "beside: the same against the higher of the copy rates measured right before and "
        "right after the case was timed (with rounds, the median of the rounds' shares)."
    )
    print(
        f"Machine: {machine['cpu_model']}, {machine['affinity_count']} processors available "
        f"(quilt's default: {machine['default_threads']} threads); Python {versions['python']}, "
        f"NumPy {versions['numpy']}, quilt {versions['quilt']}"
        + (
            f", torch {versions['torch']} (Python {versions['torch_python']}, NumPy {versions['torch_numpy']})"
            if torch_info
            else ""
        )
        + "."
    )
    print(
        "Copy bandwidth (memcpy, read + write): "
        + ", ".join(
            f"{bandwidth[t]['best_bytes_per_s'] / 1e9:.1f} GB/s at {t} thread{'s' if t > 1 else ''}"
            for t in thread_counts
        )
        + "."
    )
    if package:
        print()
        print(package_table(package, thread_counts, bandwidth, shape_docs.get("tiny")))
    if problems:
        for p in problems:
            print(f"PROBLEM: {p}")
    else:
        same = "inputs hashed equal in every worker; quilt's output is the same for every thread count"
        if tpython:
            same += " and bit-identical to torch's fold on every case"
        print(f"Checks: {same}.")


def main(argv: list[str] | None = None) -> int:
    settings = parse_settings(argv)
    import numpy as np

    machine = machine_description()
    # Read before anything is measured or written, so that the results file itself never makes
    # the tree look changed.
    build = build_description()
    log(
        f"{machine['cpu_model']}, {machine['affinity_count']} processors available; "
        f"threads {settings.thread_counts}; cases {', '.join(settings.names)} ({settings.profile})"
    )
    bw_binary = copy_bandwidth_binary()
    tpython = torch_python() if settings.torch else None

    os.makedirs(BUILD, exist_ok=True)
    bandwidth: dict[int, dict] = {}
    package: dict[str, dict[str, dict]] = {}
    with tempfile.TemporaryDirectory(prefix="bench-run-", dir=BUILD) as tmp:
        for t in settings.thread_counts:
            log(f"copy bandwidth, {t} thread(s)")
            bandwidth[t] = copy_bandwidth(bw_binary, t, settings.profile)
        folds = time_folds(settings, bw_binary, tpython, tmp)
        if settings.package:
            package = time_package(settings, tpython, tmp)

    problems: list[str] = []
    shape_docs = {n: shape_document(n, settings, folds, bandwidth, problems) for n in settings.names}
    torch_info = folds.torch_info
    versions = {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "quilt": quilt_version(),
        "compiler": first_line(["g++", "--version"]),
        "torch": torch_info["torch_version"] if torch_info else None,
        "torch_python": torch_info["python"] if torch_info else None,
        "torch_numpy": torch_info["numpy_version"] if torch_info else None,
    }
    problems += package_problems(package)
    notes = folds.notes
    document = {
        "schema": SCHEMA,
        "date": settings.now.isoformat(timespec="seconds"),
        "mode": settings.profile,
        "build": build,
        "machine": machine,
        "thread_counts": settings.thread_counts,
        "rounds": settings.rounds,
        "versions": versions,
        "bandwidth": {str(t): bandwidth[t] for t in settings.thread_counts},
        "shapes": shape_docs,
        "problems": problems,
        "notes": notes,
        "package": package,
    }
    print_report(settings, shape_docs, package, bandwidth, machine, versions, torch_info, problems, tpython)

    json_path = settings.json_path
    os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
    chart_path = os.path.splitext(json_path)[0] + ".png"
    chart = chart_path if draw_chart(settings.names, settings.thread_counts, shape_docs, chart_path) else None
    if chart is None:
        notes.append("no chart: matplotlib is not installed in this Python")
    document["chart"] = chart
    write_results(json_path, document)
    for note in notes:
        print(f"Note: {note}.")
    print(f"Results: {json_path}" + (f", chart {chart}" if chart else ""))
    # A harness that cannot trust its own inputs, or quilt differing between thread counts, is a
    # failure; a difference from torch is a finding, reported above.
    broken = any(
        not d["checks"]["inputs_identical"] or not d["checks"]["quilt_same_for_all_thread_counts"]
        for d in shape_docs.values()
    )
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
