"""The benchmark harness still runs: its quick mode on the tiny case, without PyTorch."""

import hashlib
import importlib.util
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
THREAD_SETTINGS = ("QUILT_NUM_THREADS", "QUILT_THREADS")


def run_module(name, *args, timeout=120):
    """bench.<name> run as the Makefile runs it: from the repository's root."""
    return subprocess.run(
        [sys.executable, "-m", f"bench.{name}", *args], capture_output=True, text=True, timeout=timeout, cwd=ROOT
    )


def run_bench(*args, timeout=120):
    return run_module("run", *args, timeout=timeout)


@pytest.fixture
def bench(monkeypatch):
    """The bench package, imported from the repository's root."""
    monkeypatch.syspath_prepend(ROOT)
    return importlib.import_module("bench")


@pytest.fixture(scope="module")
def module_default_threads():
    """The thread count the module's pool takes by default, asked with no thread settings."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_SETTINGS}
    proc = subprocess.run(
        [sys.executable, "-c", "import _quilt_native; print(_quilt_native._thread_count())"],
        capture_output=True,
        text=True,
        env=env,
        check=True,
        timeout=60,
    )
    return int(proc.stdout)


@pytest.fixture(scope="module")
def quick_result(tmp_path_factory):
    path = tmp_path_factory.mktemp("bench") / "result.json"
    # Two threads so that a machine of any size runs both thread counts.
    proc = run_bench("--quick", "--no-torch", "--shapes", "tiny", "--threads", "2", "--json", str(path))
    assert proc.returncode == 0, proc.stderr
    with open(path) as f:
        return json.load(f), proc.stdout


def test_quick_run_records_machine_and_versions(quick_result, module_default_threads):
    doc, _ = quick_result
    assert doc["mode"] == "quick"
    assert doc["thread_counts"] == [1, 2]
    assert doc["machine"]["affinity_count"] >= 1
    assert doc["machine"]["default_threads"] == module_default_threads
    assert doc["machine"]["cpu_model"]
    assert doc["versions"]["python"] and doc["versions"]["numpy"]
    assert doc["versions"]["torch"] is None
    for t in ("1", "2"):
        bw = doc["bandwidth"][t]
        assert bw["threads"] == int(t)
        assert bw["best_bytes_per_s"] > 0
    assert doc["problems"] == []


@pytest.mark.no_sanitizer("a call takes so much longer that the harness times it one call per sample")
def test_quick_run_times_the_tiny_case(quick_result):
    doc, stdout = quick_result
    assert list(doc["shapes"]) == ["tiny"]
    tiny = doc["shapes"]["tiny"]
    assert tiny["shape"] == {
        "c": 1,
        "h": 8,
        "w": 8,
        "ph": 4,
        "pw": 4,
        "sh": 2,
        "sw": 2,
        "dtype": "f64",
        "window": None,
        "l": 9,
    }
    # 9 patches of 16 doubles read, 64 doubles written.
    assert tiny["bytes_moved"] == (9 * 16 + 64) * 8
    for t in ("1", "2"):
        r = tiny["results"][t]
        assert r["quilt"]["median_s"] > 0
        assert r["quilt"]["min_s"] <= r["quilt"]["median_s"] <= r["quilt"]["max_s"]
        # A call this small is timed in batches, many calls in all.
        assert r["quilt"]["calls_per_sample"] > 1
        assert r["quilt"]["calls"] >= 1000
        assert r["limit_s"] > 0 and r["share_of_limit"] > 0
        # A quick run has one round.
        assert r["quilt"]["round_medians_s"] == [r["quilt"]["median_s"]]
        # The limit beside the case is set by the faster of the copies measured around it, at
        # the row's thread count.
        [beside] = r["bandwidth_beside"]
        assert [b["threads"] for b in beside.values()] == [int(t), int(t)]
        fastest = max(b["best_bytes_per_s"] for b in beside.values())
        assert r["limit_beside_s"] == pytest.approx(tiny["bytes_moved"] / fastest)
        assert r["share_of_limit_beside"] == pytest.approx(r["limit_beside_s"] / r["quilt"]["median_s"])
        assert r["torch"] is None and r["quilt_over_torch"] is None
        assert r["columns"]["median_s"] > 0 and r["columns_over_torch"] is None
    numpy_loop = tiny["results"]["1"]["numpy"]
    assert numpy_loop["skipped"] is False and numpy_loop["median_s"] > 0
    # Each row sets quilt's time at that thread count against the one single-threaded loop.
    for t in ("1", "2"):
        r = tiny["results"][t]
        assert r["quilt_over_numpy"] == pytest.approx(r["quilt"]["median_s"] / numpy_loop["median_s"])
    # The loop sums in another order, so only rounding may separate it from quilt; anything
    # more means the harness fed the two different data or layouts.
    assert numpy_loop["max_abs_diff_vs_quilt"] < 1e-12
    checks = tiny["checks"]
    assert checks["inputs_identical"] and checks["quilt_same_for_all_thread_counts"]
    assert checks["quilt_equals_torch"] is None
    # quilt.fold_columns of torch's layout of the same patches gives the fold's bits.
    assert checks["columns_equal_fold"]
    # The fold's table and the workflow's each have a header, a rule and one row per thread count.
    table = [line for line in stdout.splitlines() if line.startswith("|")]
    assert len(table) == 8 and table[2].startswith("| tiny |")
    assert table[4].startswith("| case | threads | fold | coverage |")
    assert table[6].startswith("| tiny | 1 |")
    for t in ("1", "2"):
        flow = tiny["results"][t]["workflow"]
        for name in ("unfold", "coverage", "reconstruct"):
            assert flow[name]["median_s"] > 0
        # Against the fold of the workflow's own round: with one round, the case's fold.
        assert flow["fold"]["median_s"] == tiny["results"][t]["quilt"]["median_s"]
        assert flow["coverage_over_fold"] == pytest.approx(flow["coverage"]["median_s"] / flow["fold"]["median_s"])
        assert flow["torch_unfold"] is None and flow["unfold_over_torch"] is None
    assert checks["unfold_same_for_all_thread_counts"]


def git_output(*args):
    try:
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def test_quick_run_records_the_code_it_measured(quick_result):
    doc, _ = quick_result
    build = doc["build"]
    head = git_output("rev-parse", "HEAD")
    assert build["commit"] == (head.strip() if head else None)
    status = git_output("status", "--porcelain", "--untracked-files=no")
    assert build["tree_clean"] == (None if status is None else status == "")
    spec = importlib.util.find_spec("_quilt_native")
    with open(spec.origin, "rb") as f:
        assert build["module_sha256"] == hashlib.sha256(f.read()).hexdigest()
    # A module built in one of the checkout's build directories names its compiler and flags;
    # one from elsewhere (a wheel built in a temporary directory) names none.
    if build["build_dir"] is not None:
        assert build["compiler_version"]
        assert build["flags"] and all("-ffp-contract=off" in flags for flags in build["flags"].values())
    else:
        assert build["flags"] is None


@pytest.mark.no_sanitizer("the package worker's calls take many times longer under the sanitizer")
def test_quick_run_with_the_package_calls_keeps_its_build_record(tmp_path):
    # The package's calls run per build (current, baseline): that loop must not overwrite the
    # record of the build measured, which is read before anything runs.
    path = tmp_path / "result.json"
    proc = run_bench("--quick", "--no-torch", "--threads", "2", "--json", str(path), timeout=300)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(path.read_text())
    head = git_output("rev-parse", "HEAD")
    assert isinstance(doc["build"], dict)
    assert doc["build"]["commit"] == (head.strip() if head else None)
    assert list(doc["package"]) == ["current"]
    for t in ("1", "2"):
        calls = doc["package"]["current"][t]
        assert calls["threads"] == int(t)
        assert set(calls) >= {"reconstruct", "tiny", "volume", "half"}
    assert doc["problems"] == []
    assert "| quilt.reconstruct |" in proc.stdout


def fold_result(commit, times):
    return {
        "date": "2027-01-04T08:00:00",
        "build": {"commit": commit, "tree_clean": True},
        "machine": {"cpu_model": "test"},
        "shapes": {
            case: {"results": {"1": {"quilt": {"median_s": seconds}, "torch": None}}} for case, seconds in times.items()
        },
    }


SLIDING_RESULT = {"cases": [], "results": {"rgb": {"15": {"quilt": {"total_s": 2.0, "added_within_s": 0.5}}}}}


@pytest.mark.parametrize(
    "a, b, code, expected",
    [
        (
            fold_result("a" * 40, {"dense": 2e-3, "tiles": 1.0}),
            fold_result("b" * 40, {"dense": 1e-3, "audio": 1.0}),
            0,
            [
                "| dense | 1 | quilt fold | 2 ms | 1 ms | 0.500 |",
                "commit aaaaaaaaaaaa (clean tree)",
                "commit bbbbbbbbbbbb",
            ],
        ),
        (
            SLIDING_RESULT,
            {**SLIDING_RESULT, "results": {"rgb": {"15": {"quilt": {"total_s": 3.0, "added_within_s": 0.25}}}}},
            0,
            [
                "| rgb | 15 | quilt total | 2 s | 3 s | 1.500 |",
                "| rgb | 15 | quilt added |",
                "0.500 |",
                "commit unknown (tree state unknown)",
            ],
        ),
        (fold_result(None, {"dense": 1.0}), SLIDING_RESULT, 2, ["a fold result", "a sliding result"]),
        (fold_result(None, {"dense": 1.0}), fold_result(None, {"tiles": 1.0}), 2, ["share no case"]),
    ],
    ids=["fold", "sliding", "different-benchmarks", "nothing-shared"],
)
def test_compare_prints_each_shared_case_ratio(tmp_path, a, b, code, expected):
    paths = []
    for name, document in (("a.json", a), ("b.json", b)):
        paths.append(tmp_path / name)
        paths[-1].write_text(json.dumps(document))
    proc = run_module("compare", *map(str, paths), timeout=60)
    assert proc.returncode == code, proc.stderr
    for text in expected:
        assert text in proc.stdout + proc.stderr
    # Only the cases both measured are compared.
    assert "tiles" not in proc.stdout and "audio" not in proc.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--shapes", "tiny,nonesuch"], "unknown shape(s) nonesuch"),
        (["--threads", "0"], "--threads must be at least 1"),
        (["--rounds", "0"], "--rounds must be at least 1"),
    ],
)
def test_bad_arguments_are_refused(args, message, tmp_path):
    # Refused before anything is written, but should that break, the file lands in tmp_path.
    proc = run_bench("--quick", "--no-torch", "--json", str(tmp_path / "refused.json"), *args, timeout=60)
    assert proc.returncode == 2
    assert message in proc.stderr


def _timed(seconds):
    return {"median_s": seconds}


def test_package_table_sets_unfold_against_the_fold_and_torch(bench):
    from bench import tables

    case = {
        "describe": "3×512×512",
        "fold": _timed(0.004),
        "reconstruct": _timed(0.005),
        "reconstruct_over_fold": 1.25,
        "coverage": _timed(0.001),
        "coverage_over_fold": 0.25,
        "unfold": _timed(0.006),
        "unfold_over_fold": 1.5,
        "unfold_out": _timed(0.002),
        "unfold_out_over_fold": 0.5,
    }
    # The older build's record lacks the unfold: its cells are dashes, not a failure.
    older = {k: v for k, v in case.items() if not k.startswith("unfold")}
    package = {
        "current": {"1": {"threads": 1, "reconstruct": {"rgb": case}, "tiny": None}},
        "baseline": {"1": {"threads": 1, "reconstruct": {"rgb": older}, "tiny": None}},
        "torch": {"1": {"shapes": {"rgb": {"unfold": _timed(0.024)}}}},
    }
    rows = {line.split(" | ")[0] + " |": line for line in tables.package_table(package, [1], {}, None).splitlines()}
    assert rows["| quilt.unfold |"] == "| quilt.unfold | rgb | 1 | — | 6.00 ms |"
    assert rows["| unfold / fold |"] == "| unfold / fold | rgb | 1 | — | 1.50× |"
    assert rows["| quilt.unfold, out= |"] == "| quilt.unfold, out= | rgb | 1 | — | 2.00 ms |"
    assert rows["| unfold, out= / fold |"] == "| unfold, out= / fold | rgb | 1 | — | 0.50× |"
    assert rows["| torch unfold |"] == "| torch unfold | rgb | 1 | 24.0 ms | 24.0 ms |"
    assert rows["| unfold / torch |"] == "| unfold / torch | rgb | 1 | — | 0.25× |"
    assert rows["| coverage / fold |"] == "| coverage / fold | rgb | 1 | 0.25× | 0.25× |"


def _round(median_s, before=None, after=None):
    rec = {
        "quilt": {
            "median_s": median_s,
            "min_s": median_s * 0.9,
            "max_s": median_s * 1.5,
            "samples": 5,
            "calls_per_sample": 1,
            "calls": 5,
        }
    }
    for key, rate in (("bandwidth_before", before), ("bandwidth_after", after)):
        if rate is not None:
            rec[key] = {"threads": 1, "best_bytes_per_s": rate}
    return rec


def test_rounds_give_medians_and_each_share_is_against_its_own_round(bench):
    from bench import run as bench_run

    # Each round met the host in another state: the case's share must pair each round's time
    # with the copies measured around that round. Pairing the median time (round 3) with the
    # median limit (round 2) would give 0.64 instead of round 2's own 0.96.
    rounds = [
        _round(0.004, before=48e9, after=40e9),
        _round(0.002, before=20e9, after=25e9),
        _round(0.003, before=10e9, after=12e9),
    ]
    timing = bench_run.timing_over_rounds([r["quilt"] for r in rounds])
    assert timing["median_s"] == 0.003
    assert timing["round_medians_s"] == [0.004, 0.002, 0.003]
    assert timing["min_s"] == pytest.approx(0.0018) and timing["max_s"] == pytest.approx(0.006)
    assert timing["samples"] == 15 and timing["calls"] == 15
    beside = bench_run.limit_beside_over_rounds(48_000_000, rounds)
    # Per round: bytes / the faster probe, over that round's time: 1 / 4, 1.92 / 2, 4 / 3 ms.
    assert beside["round_shares_of_limit_beside"] == pytest.approx([0.25, 0.96, 4 / 3])
    assert beside["share_of_limit_beside"] == pytest.approx(0.96)
    assert beside["limit_beside_s"] == pytest.approx(0.00192)
    assert beside["bandwidth_beside"][1]["bandwidth_after"]["best_bytes_per_s"] == 25e9
    # A round without probes has no share; the others still do.
    partial = bench_run.limit_beside_over_rounds(48_000_000, [_round(0.002), rounds[1]])
    assert partial["round_shares_of_limit_beside"] == pytest.approx([0.96])
    assert partial["share_of_limit_beside"] == pytest.approx(0.96)
    assert bench_run.limit_beside_over_rounds(48_000_000, [_round(0.002)])["share_of_limit_beside"] is None


def test_a_later_run_the_same_day_keeps_the_earlier_results(bench, tmp_path, monkeypatch):
    from bench import results

    monkeypatch.setattr(results, "RESULTS", str(tmp_path))
    written = []
    for _ in range(3):
        path = results.unused_results_path("2026-12-21-host-sliding")
        with open(path, "x") as f:  # fails if the path was taken
            f.write("{}")
        written.append(os.path.basename(path))
    assert written == [
        "2026-12-21-host-sliding.json",
        "2026-12-21-host-sliding-2.json",
        "2026-12-21-host-sliding-3.json",
    ]


def test_sliding_sweep_cases_are_scanned_alike_by_monai_and_quilt(bench):
    from bench import sliding

    for case in sliding.CASES + sliding.QUICK_CASES:
        sliding.check_case(case)
        # The last window ends on the image's end, where MONAI pins its own last window.
        for starts, size, patch, stride in zip(sliding.quilt_starts(case), case["size"], case["patch"], case["stride"]):
            assert starts[-1] + patch == size
            assert starts == [i * stride for i in range(len(starts))]
    # (100 - 64) is not a multiple of 48: MONAI would move its last window to 36.
    with pytest.raises(ValueError, match="pin its last window"):
        sliding.check_case(sliding.case("off-grid", (100, 100), 64, 48, 1))


def test_sliding_goals_set_each_quilt_method_against_its_monai_mode(bench):
    from bench import sliding

    def record(added, peak):
        return {"added_s": added, "peak_growth_bytes": peak}

    row = {
        "quilt": record(0.1, 100),
        "monai-constant": record(0.4, 200),
        "quilt-gaussian": record(0.3, 300),
        "monai-gaussian": record(0.5, 250),
    }
    goals = sliding.goals(row)
    assert goals["quilt"]["peer"] == "monai-constant"
    assert goals["quilt"]["added_ratio"] == pytest.approx(0.25)
    assert goals["quilt"]["peak_ratio"] == pytest.approx(0.5)
    assert goals["quilt"]["added_goal_met"] and goals["quilt"]["peak_goal_met"]
    assert goals["quilt-gaussian"]["added_ratio"] == pytest.approx(0.6)
    assert goals["quilt-gaussian"]["peak_ratio"] == pytest.approx(1.2)
    assert not goals["quilt-gaussian"]["added_goal_met"]
    assert not goals["quilt-gaussian"]["peak_goal_met"]
    # Either side's added time lost in the noise: no ratio, and the goal left undecided (a
    # negative time of quilt's would otherwise read as a goal met).
    row["quilt"]["added_s"] = -0.2
    assert sliding.goals(row)["quilt"]["added_goal_met"] is None
    row["quilt"]["added_s"], row["monai-constant"]["added_s"] = 0.1, -0.01
    assert sliding.goals(row)["quilt"]["added_goal_met"] is None


@pytest.mark.parametrize(
    "settings",
    [{}, {"QUILT_NUM_THREADS": "3"}, {"QUILT_THREADS": "5"}],
    ids=["no-settings", "QUILT_NUM_THREADS", "QUILT_THREADS"],
)
def test_default_thread_count_is_the_modules_whatever_the_callers_settings(
    bench, monkeypatch, settings, module_default_threads
):
    # The harness sets these for its workers; the 'all threads' count must stay the default.
    for name in THREAD_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    from bench import machine

    assert machine.default_thread_count() == module_default_threads
    assert machine.machine_description()["default_threads"] == module_default_threads


@pytest.mark.parametrize(
    "answer",
    [None, "echo 'no module named _quilt_native' >&2; exit 1", "echo many"],
    ids=["no-such-python", "fails", "no-count"],
)
def test_default_thread_count_refuses_a_python_that_cannot_tell(bench, tmp_path, answer):
    from bench import machine

    python = tmp_path / "python"
    if answer is not None:
        python.write_text(f"#!/bin/sh\n{answer}\n")
        python.chmod(0o755)
    # The question fails loudly: no count is made up.
    with pytest.raises(RuntimeError, match="could not tell quilt's default thread count"):
        machine.default_thread_count(str(python))


# Every driver and worker that runs without torch: each imports its part of the package when run
# as the Makefile and the drivers run it.
@pytest.mark.parametrize(
    "name",
    [
        "run",
        "dask_scaling",
        "sliding",
        "sliding_out_of_core",
        "worker_quilt",
        "worker_package",
        "worker_sliding",
        "overlap_add_layouts",
    ],
)
def test_each_module_runs_from_the_repository_root(name):
    proc = run_module(name, "--help", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage:")
