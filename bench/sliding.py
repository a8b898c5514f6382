"""Sweeps quilt.sliding_window against MONAI's sliding_window_inference on the CPU, the same
torch predictor on both sides, and prints markdown tables.

    .venv/bin/python -m bench.sliding [--quick] [--no-model] [--threads N] [--cases a,b]
                                      [--reps N] [--worktree] [--json PATH]

Both run in one environment, build/bench-sliding-venv: CPython 3.12 (tools/find-python 3.12)
with torch, MONAI, timm, scikit-image and a quilt wheel, created on first use and reused after.
The wheel is built from the last commit (exported to build/bench-sliding-src, since edits in
progress share the working tree; --worktree builds the working tree instead) into
build/bench-sliding-dist, again whenever those sources change. Every case, method and thread
count (1 and all) runs in a fresh process (bench/worker_sliding.py), torch and quilt at the same
thread count. Methods: quilt with no window and with MONAI's Gaussian importance map as the
window, MONAI in "constant" and "gaussian" mode. Each row gives the total time, the time of the
predictor alone over the same patches (timed in the same process, nothing put back), the time
added beyond it, the predictor's time within the calls and the time beyond that, the peak
resident growth over one call, and how far quilt's result lies from MONAI's. MONAI's window
positions are checked against quilt's grid: the image sizes are chosen so that MONAI does not
pin its last window to the image's end ((size - patch) a multiple of the stride).

The "resnet18" case runs timm's pretrained resnet18.a1_in1k (its stride-4 features, 64 channels,
repeated back to the patch's size) on scikit-image's astronaut tiled to 2048 x 2048; the model
is loaded by name from the model hub (the HF_HUB_* variables pass through to the workers);
--no-model leaves it out. The out-of-core case (bench/sliding_out_of_core.py: 1 x 16384^2
float32 in Zarr to a Zarr out, --quick 4096^2, 256 x 256 patches at 50 %, its peak growth
against the goal of 5 % of the image, and its bits against the call in memory) runs last, at all
threads; --no-out-of-core leaves it out. --quick runs one small synthetic case and a small
photograph case, one timed call each. The README's torch example of sliding_window is run and
checked too. Results go to bench/results/<date>-<host>-sliding.json (-sliding-quick.json; a
later run the same day adds -2, -3, ...).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile

import numpy as np

from bench.environments import quilt_source, sliding_python, sliding_versions
from bench.harness import BUILD, first_line, log
from bench.machine import build_description, default_thread_count, machine_description
from bench.results import SCHEMA, default_results_path, write_results
from bench.tables import fmt_time
from bench.workers import module_command, run_module, run_worker, thread_env

METHODS = ["quilt", "quilt-gaussian", "monai-constant", "monai-gaussian"]
# Each quilt method and the MONAI mode that weights the same way.
PAIRS = {"quilt": "monai-constant", "quilt-gaussian": "monai-gaussian"}


def case(
    name: str,
    size,
    patch,
    stride,
    out_channels: int,
    *,
    channels: int = 1,
    model: str = "conv",
    batch: int = 16,
    image: str = "random",
) -> dict:
    axes = len(size)
    patch = [patch] * axes if isinstance(patch, int) else list(patch)
    stride = [stride] * axes if isinstance(stride, int) else list(stride)
    return {
        "name": name,
        "image": image,
        "channels": channels,
        "size": list(size),
        "patch": patch,
        "stride": stride,
        "out_channels": out_channels,
        "model": model,
        "batch": batch,
        "sigma_scale": 0.125,
    }


CASES = [
    case("rgb-256-50-c3", (2048, 2048), 256, 128, 3, channels=3),
    case("rgb-256-50-c16", (2048, 2048), 256, 128, 16, channels=3),
    # 16 patches on every pixel: a 1x1 conv keeps the predictor from hiding the putting back.
    case("gray4096-256-75-c8", (4096, 4096), 256, 64, 8, model="pointwise"),
    case("gray-64-25-c4", (2032, 2032), 64, 48, 4, batch=64),
    case("gray-64-75-c4", (2032, 2032), 64, 16, 4, batch=64),
    case("gray-128-25-c2", (2048, 2048), 128, 96, 2, batch=32),
    case("gray-128-75-c1", (2048, 2048), 128, 32, 1, batch=32),
    case("vol-64-50-c2", (160, 160, 160), 64, 32, 2, batch=4),
    case("resnet18", (2048, 2048), 256, 128, 64, channels=3, model="resnet18", image="astronaut"),
]
QUICK_CASES = [
    case("quick-rgb-64-50-c4", (512, 512), 64, 32, 4, channels=3),
    case("quick-resnet18", (512, 512), 256, 128, 64, channels=3, model="resnet18", image="astronaut"),
]


def describe(c: dict) -> str:
    size = " x ".join(map(str, c["size"]))
    patch = " x ".join(map(str, c["patch"]))
    overlap = 1 - c["stride"][0] / c["patch"][0]
    model = {
        "conv": "conv 3x3 -> 8, ReLU, 1x1",
        "pointwise": "1x1 conv (einsum)",
        "resnet18": "resnet18.a1_in1k layer 1, upsampled",
    }[c["model"]]
    return (
        f"{c['channels']} x {size} ({c['image']}), {patch} at {overlap:.0%} overlap, "
        f"C_out {c['out_channels']}, batch {c['batch']}, {model}"
    )


def check_case(c: dict) -> None:
    """The case's grid is one MONAI scans the same way: stride = int(patch * (1 - overlap)), and
    no window pinned to the image's end."""
    for size, patch, stride in zip(c["size"], c["patch"], c["stride"]):
        if (size - patch) % stride:
            raise ValueError(
                f"{c['name']}: ({size} - {patch}) is not a multiple of {stride}; "
                "MONAI would pin its last window to the image's end"
            )
        if int(patch * (1 - (1 - stride / patch))) != stride:
            raise ValueError(f"{c['name']}: MONAI's stride for patch {patch} would not be {stride}")


def quilt_starts(c: dict) -> list[list[int]]:
    return [list(range(0, size - patch + 1, stride)) for size, patch, stride in zip(c["size"], c["patch"], c["stride"])]


# --- the sweep -------------------------------------------------------------------------------


def run_one(python: str, c: dict, method: str, threads: int, reps: int, tmp: str) -> dict:
    case_path = os.path.join(tmp, f"{c['name']}.json")
    with open(case_path, "w") as f:
        json.dump(c, f)
    out = os.path.join(tmp, f"{c['name']}-{method}-{threads}.json")
    saved = os.path.join(tmp, f"{c['name']}-{method}-{threads}.npy")
    command = module_command(
        python,
        "worker_sliding",
        "--case",
        case_path,
        "--method",
        method,
        "--out",
        out,
        "--save",
        saved,
        "--reps",
        str(reps),
    )
    record = run_worker(command, thread_env(threads), out)
    record["saved"] = saved
    return record


def agreement(mine: np.ndarray, theirs: np.ndarray) -> dict:
    if mine.shape != theirs.shape:
        return {"shape": list(mine.shape), "peer_shape": list(theirs.shape), "max_abs_diff": None, "max_rel_diff": None}
    diff = float(np.max(np.abs(mine.astype(np.float64) - theirs)))
    scale = float(np.max(np.abs(theirs)))
    return {"max_abs_diff": diff, "max_rel_diff": diff / scale if scale else diff}


def goals(case_results: dict[str, dict]) -> dict:
    """quilt against the MONAI mode that weights the same way, at one thread count: added time
    and peak growth as ratios (goals: added <= 0.5 x MONAI's, peak <= MONAI's)."""
    out = {}
    for mine, peer in PAIRS.items():
        a, b = case_results.get(mine), case_results.get(peer)
        if a is None or b is None:
            continue
        # Undecided where either side's added time measured <= 0 (the predictor's noise).
        added_ratio = a["added_s"] / b["added_s"] if b["added_s"] > 0 and a["added_s"] > 0 else None
        peak_ratio = a["peak_growth_bytes"] / max(b["peak_growth_bytes"], 1)
        within = None
        if "added_within_s" in a and "added_within_s" in b and b["added_within_s"] > 0:
            within = a["added_within_s"] / b["added_within_s"]
        out[mine] = {
            "peer": peer,
            "added_ratio": added_ratio,
            "peak_ratio": peak_ratio,
            "added_within_ratio": within,
            "added_goal_met": None if added_ratio is None else added_ratio <= 0.5,
            "peak_goal_met": peak_ratio <= 1.0,
        }
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="two small cases, one timed call")
    parser.add_argument("--no-model", action="store_true", help="leave out the pretrained model's cases")
    parser.add_argument("--threads", type=int, help="the 'all threads' count")
    parser.add_argument("--cases", help="comma-separated case names, of the full sweep or the quick one")
    parser.add_argument("--reps", type=int, help="timed calls per method (default 3, quick 1)")
    parser.add_argument(
        "--worktree", action="store_true", help="build quilt from the working tree, not from the last commit"
    )
    parser.add_argument("--json", help="where to write the results")
    parser.add_argument("--no-out-of-core", action="store_true", help="leave out the out-of-core case (Zarr to Zarr)")
    args = parser.parse_args(argv)
    cases = QUICK_CASES if args.quick else CASES
    if args.cases:
        known = {c["name"]: c for c in CASES + QUICK_CASES}
        names = [n.strip() for n in args.cases.split(",") if n.strip()]
        unknown = [n for n in names if n not in known]
        if unknown:
            parser.error(f"unknown case(s) {', '.join(unknown)}; known: {', '.join(known)}")
        cases = [known[n] for n in names]
    if args.no_model:
        cases = [c for c in cases if c["model"] != "resnet18"]
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    reps = args.reps or (1 if args.quick else 3)
    for c in cases:
        check_case(c)

    source, built_from = quilt_source(args.worktree)
    # The bench's own wheel is built by pip in a temporary directory, with the compiler found on
    # PATH and the project's own flags; the checkout's build directories say nothing about it.
    build = {
        **build_description(),
        "module": None,
        "module_sha256": None,
        "module_build_id": None,
        "build_dir": None,
        "build_type": "Release",
        "compiler": shutil.which("c++"),
        "compiler_version": first_line(["c++", "--version"]),
        "flags": None,
    }
    if not args.worktree:
        build.update(tree_clean=True, changed_files=[])
    python = sliding_python(source)
    # The count the measured quilt takes by default: the environment's, whose wheel is measured.
    all_threads = args.threads or default_thread_count(python)
    thread_counts = sorted({1, all_threads})
    found = sliding_versions(python)
    found["quilt_built_from"] = built_from
    log(f"{found}; threads {thread_counts}; cases {', '.join(c['name'] for c in cases)}")
    results: dict[str, dict[str, dict[str, dict]]] = {}
    problems: list[str] = []
    os.makedirs(BUILD, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-sliding-", dir=BUILD) as tmp:
        for c in cases:
            for threads in thread_counts:
                row: dict[str, dict] = {}
                for method in METHODS:
                    log(f"{c['name']}: {method}, {threads} thread(s)")
                    row[method] = run_one(python, c, method, threads, reps, tmp)
                outputs = {m: np.load(r.pop("saved"), mmap_mode="r") for m, r in row.items()}
                for mine, peer in PAIRS.items():
                    row[mine]["vs_monai"] = agreement(outputs[mine], outputs[peer])
                    rel = row[mine]["vs_monai"]["max_rel_diff"]
                    if rel is None or rel > 1e-4:
                        problems.append(
                            f"{c['name']}, {threads} threads: {mine} differs from {peer}: {row[mine]['vs_monai']}"
                        )
                for m in ("monai-constant", "monai-gaussian"):
                    if row[m]["monai_starts"] != quilt_starts(c):
                        problems.append(
                            f"{c['name']}: MONAI's windows start at "
                            f"{row[m]['monai_starts']}, quilt's grid at "
                            f"{quilt_starts(c)}"
                        )
                del outputs
                for m in METHODS:
                    os.remove(os.path.join(tmp, f"{c['name']}-{m}-{threads}.npy"))
                row["goals"] = goals(row)
                results.setdefault(c["name"], {})[str(threads)] = row

    out_of_core = None
    if not args.no_out_of_core:
        size = 4096 if args.quick else 16384
        log(f"out of core: 1 x {size}^2 Zarr to Zarr, {all_threads} thread(s)")
        with tempfile.TemporaryDirectory(prefix="bench-sliding-", dir=BUILD) as tmp:
            record_path = os.path.join(tmp, "out-of-core.json")
            done = run_module(
                module_command(python, "sliding_out_of_core", "--size", str(size), "--json", record_path),
                thread_env(all_threads),
            )
            if os.path.exists(record_path):
                with open(record_path) as f:
                    out_of_core = json.load(f)
        if done.returncode != 0 or out_of_core is None:
            problems.append("the out-of-core case failed or differs from the call in memory")
        else:
            out_of_core["goal_met"] = out_of_core["peak_growth_share"] <= 0.05

    readme = run_module(module_command(python, "worker_sliding", "--readme"), thread_env(all_threads))
    if readme.returncode != 0:
        problems.append("the README's torch example does not give reconstruct's result")
    print(table(cases, results, thread_counts))
    for problem in problems:
        print(f"PROBLEM: {problem}")
    document = {
        "schema": SCHEMA,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "build": build,
        "mode": "quick" if args.quick else "full",
        "reps": reps,
        "thread_counts": thread_counts,
        "cases": cases,
        "versions": found,
        "machine": machine_description(python),
        "results": results,
        "out_of_core": out_of_core,
        "problems": problems,
    }
    path = args.json or default_results_path(datetime.datetime.now(), "sliding", args.quick)
    write_results(path, document)
    log(f"wrote {path}")
    return 1 if problems else 0


def seconds(s: float) -> str:
    return ("-" if s < 0 else "") + fmt_time(abs(s))


def mib(n: int) -> str:
    return f"{n / 2**20:,.0f} MiB"


def table(cases: list[dict], results: dict, thread_counts: list[int]) -> str:
    lines = [
        "| case | threads | method | total | predictor alone | added | "
        "predictor within the call | added beyond it | peak growth | "
        "vs MONAI: max abs (rel) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for c in cases:
        for t in thread_counts:
            row = results[c["name"]][str(t)]
            for m in METHODS:
                r = row[m]
                agree = r.get("vs_monai")
                cell = (
                    "—"
                    if agree is None
                    else (
                        "shapes differ"
                        if agree["max_abs_diff"] is None
                        else f"{agree['max_abs_diff']:.1e} ({agree['max_rel_diff']:.1e})"
                    )
                )
                lines.append(
                    f"| {c['name']} | {t} | {m} | {fmt_time(r['total_s'])} | "
                    f"{fmt_time(r['predictor_s'])} | "
                    f"{seconds(r['added_s'])} | "
                    f"{fmt_time(r['predictor_within_s'])} | "
                    f"{seconds(r['added_within_s'])} | "
                    f"{mib(r['peak_growth_bytes'])} | {cell} |"
                )
    lines += [
        "",
        "| case | threads | quilt vs | added / MONAI's (goal <= 0.5) | "
        "added beyond the predictor within the call / MONAI's | "
        "peak growth / MONAI's (goal <= 1) |",
        "|---|---|---|---|---|---|",
    ]
    for c in cases:
        for t in thread_counts:
            for g in results[c["name"]][str(t)]["goals"].values():
                added = (
                    "— (MONAI's added time <= 0)"
                    if g["added_ratio"] is None
                    else f"{g['added_ratio']:.2f} {'met' if g['added_goal_met'] else 'not met'}"
                )
                within = "—" if g.get("added_within_ratio") is None else f"{g['added_within_ratio']:.2f}"
                lines.append(
                    f"| {c['name']} | {t} | {g['peer']} | {added} | {within} | "
                    f"{g['peak_ratio']:.2f} "
                    f"{'met' if g['peak_goal_met'] else 'not met'} |"
                )
    lines += ["", "Cases:"] + [f"- {c['name']}: {describe(c)}" for c in cases]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
