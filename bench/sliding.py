"""Benchmarks quilt.sliding_window against quilt.unfold + quilt.reconstruct and against the
sliding-window inference of torch users (MONAI's, on the CPU), and prints a markdown table.

    .venv/bin/python bench/sliding.py [--quick] [--no-torch] [--threads N] [--json PATH]

One case: a 1 x 4096 x 4096 float32 image, 64 x 64 patches at stride 16 (overlap 0.75), batches
of 64, the identity as the model (--quick: 1024 x 1024). Every method runs in a fresh process
(bench/worker_sliding.py) at one thread and at all threads; MONAI in the torch environment of
bench/run.py (build/bench-torch-venv, MONAI installed there on first use). Peak memory is the
growth of the process's peak resident size during one run. With the identity model every method
must give back the image (to rounding), and quilt.sliding_window must equal unfold + reconstruct
bit for bit. Unless --no-torch, the README's torch example runs too and is checked
(bench/readme_torch.py). Results go to bench/results/<date>-<host>-sliding.json
(-sliding-quick.json; a later run the same day adds -2, -3, ...).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as bench_run  # noqa: E402  (the machine description, the torch environment)

import numpy as np  # noqa: E402

MONAI_REQUIREMENT = "monai==1.6.1"
CASES = {"full": dict(size=4096, patch=64, stride=16, batch=64),
         "quick": dict(size=1024, patch=64, stride=16, batch=64)}
QUILT_METHODS = ["quilt", "quilt-gaussian", "quilt-fresh", "quilt-threaded", "quilt-unfold"]
MONAI_METHODS = ["monai-constant", "monai-gaussian"]


def monai_python() -> str:
    python = bench_run.torch_python()
    probe = subprocess.run([python, "-c", "import monai"], capture_output=True)
    if probe.returncode != 0:
        bench_run.log(f"installing {MONAI_REQUIREMENT} into the torch environment")
        # --no-deps beside the installed torch and numpy: nothing of theirs may change.
        subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                        "--no-deps", MONAI_REQUIREMENT], check=True)
    return python


def run_method(python: str, method: str, case: dict, threads: int, profile: str, tmp: str
               ) -> tuple[dict, np.ndarray]:
    out = os.path.join(tmp, f"{method}-{threads}.json")
    saved = os.path.join(tmp, f"{method}-{threads}.npy")
    command = [python, os.path.join(HERE, "worker_sliding.py"), "--method", method,
               "--profile", profile, "--out", out, "--save", saved]
    for key in ("size", "patch", "stride", "batch"):
        command += [f"--{key}", str(case[key])]
    record = bench_run.run_worker(command, bench_run.thread_env(threads), out)
    return record, np.load(saved)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="the small case, fewer repetitions")
    parser.add_argument("--no-torch", action="store_true", help="leave MONAI out")
    parser.add_argument("--threads", type=int, help="the 'all threads' count")
    parser.add_argument("--json", help="where to write the results")
    args = parser.parse_args(argv)
    profile = "quick" if args.quick else "full"
    case = CASES[profile]
    all_threads = args.threads or bench_run.default_thread_count()
    thread_counts = sorted({1, all_threads})
    image = np.random.default_rng(20261220).random((1, case["size"], case["size"]),
                                                   dtype=np.float32)

    methods = [(sys.executable, method) for method in QUILT_METHODS]
    if not args.no_torch:
        torch_python = monai_python()
        methods += [(torch_python, method) for method in MONAI_METHODS]
    results: dict[str, dict[str, dict]] = {}
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        for threads in thread_counts:
            outputs = {}
            for python, method in methods:
                bench_run.log(f"{method}, {threads} thread(s)")
                record, output = run_method(python, method, case, threads, profile, tmp)
                record["max_abs_error"] = float(np.max(np.abs(output - image)))
                results.setdefault(method, {})[str(threads)] = record
                outputs[method] = output
            for method in ("quilt", "quilt-fresh", "quilt-threaded"):
                if not np.array_equal(outputs[method].view(np.uint32),
                                      outputs["quilt-unfold"].view(np.uint32)):
                    problems.append(f"{threads} threads: {method} differs from unfold + "
                                    "reconstruct")
            for method, output in outputs.items():
                if results[method][str(threads)]["max_abs_error"] > 1e-5:
                    problems.append(f"{threads} threads: {method} does not give the image back")

    if not args.no_torch:
        # The README's torch example, run as written and checked (bench/readme_torch.py).
        example = subprocess.run([sys.executable, os.path.join(HERE, "readme_torch.py")])
        if example.returncode != 0:
            problems.append("the README's torch example failed")
    print(table(case, results, thread_counts))
    for problem in problems:
        print(f"PROBLEM: {problem}")
    document = {"case": case, "mode": profile, "thread_counts": thread_counts,
                "machine": bench_run.machine_description(), "results": results,
                "problems": problems}
    path = args.json or bench_run.unused_results_path(
        f"{datetime.date.today()}-{socket.gethostname()}-sliding{'-quick' if args.quick else ''}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(document, f, indent=1)
    bench_run.log(f"wrote {path}")
    return 1 if problems else 0


def table(case: dict, results: dict[str, dict[str, dict]], thread_counts: list[int]) -> str:
    size = case["size"]
    lines = [f"1 x {size} x {size} float32, {case['patch']} x {case['patch']} patches at stride "
             f"{case['stride']}, batches of {case['batch']}, identity model; image "
             f"{4 * size * size / 2**20:.0f} MiB", "",
             "| method | " + " | ".join(f"{t} thread{'s' if t > 1 else ''}: time, peak growth"
                                        for t in thread_counts) + " |",
             "|---|" + "---|" * len(thread_counts)]
    for method, by_threads in results.items():
        cells = []
        for t in thread_counts:
            record = by_threads[str(t)]
            cells.append(f"{bench_run.fmt_time(record['time']['median_s'])}, "
                         f"{record['peak_growth_bytes'] / 2**20:.0f} MiB")
        lines.append(f"| {method} | " + " | ".join(cells) + " |")
    lines += ["", ratios(case, results, thread_counts)]
    return "\n".join(lines)


def ratios(case: dict, results: dict[str, dict[str, dict]], thread_counts: list[int]) -> str:
    """sliding_window's time against unfold + reconstruct and MONAI's (same weighting), and its
    peak growth against the image's size and MONAI's, at each thread count."""
    image_bytes = 4 * case["size"] ** 2
    lines = ["| sliding_window at | time / unfold + reconstruct | time / MONAI | peak growth / "
             "image | peak growth / MONAI's |", "|---|---|---|---|---|"]
    pairs = [("quilt", "monai-constant"), ("quilt-gaussian", "monai-gaussian"),
             ("quilt-fresh", "monai-constant"), ("quilt-threaded", "monai-constant")]
    for t in thread_counts:
        for method, peer in pairs:
            mine = results[method][str(t)]
            unfold = results["quilt-unfold"][str(t)]
            other = results.get(peer, {}).get(str(t))
            time_ratio = mine["time"]["median_s"] / unfold["time"]["median_s"]
            cells = [f"{method}, {t} thread{'s' if t > 1 else ''}", f"{time_ratio:.2f}x"]
            cells.append("—" if other is None else
                         f"{mine['time']['median_s'] / other['time']['median_s']:.2f}x "
                         f"({peer})")
            cells.append(f"{mine['peak_growth_bytes'] / image_bytes:.2f}x")
            cells.append("—" if other is None else
                         f"{mine['peak_growth_bytes'] / max(other['peak_growth_bytes'], 1):.2f}x")
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
