"""Benchmarks _quilt_native.fold_add against PyTorch's fold, a plain NumPy loop and the copy
bandwidth of the machine, and prints a markdown table.

    .venv/bin/python bench/run.py [--quick] [--shapes a,b] [--no-torch] [--threads N] [--json PATH]
                                  [--rounds N] [--no-package] [--package-baseline PYTHONPATH]

Every measurement runs in a fresh process, one per peer, thread count and round, because quilt's
worker pool fixes its size when a process first computes (QUILT_NUM_THREADS is passed explicitly)
and torch is timed in its own Python 3.11 environment, which this script creates on first use in
build/bench-torch-venv. The copy-bandwidth program is built with g++ into build/bench-bin.
The folds are timed in rounds (three unless --rounds says otherwise; one with --quick), quilt's
and torch's in turns, and each case's time is the median over its rounds.
A second table times the package's calls (worker_package.py): quilt.reconstruct against
quilt.fold, tiny calls of both against torch's fold per call, a 3-D fold against the NumPy
loop, and folds of float16 and bfloat16 patches against the float32 fold of the same values; --package-baseline runs the same worker on an older build as well, for before and after.
Results go to bench/results/<date>-<host>.json (<date>-<host>-quick.json for --quick; a later
run the same day adds -2, -3, ...), with a .png chart beside them when matplotlib is importable.
"""

from __future__ import annotations

import argparse
import datetime
import glob
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")
TORCH_VENV = os.path.join(BUILD, "bench-torch-venv")
BIN_DIR = os.path.join(BUILD, "bench-bin")
RESULTS = os.path.join(HERE, "results")

# The CPU build that pip takes for Python 3.11 here; a bare "torch" would pull a CUDA build.
TORCH_REQUIREMENT = "torch==2.13.0"
TORCH_NUMPY_REQUIREMENT = "numpy==2.4.6"

# Buffer size (MiB each, far above any last-level cache here) and repetitions of the copy.
BANDWIDTH = {"full": (512, 10), "quick": (128, 3)}

sys.path.insert(0, HERE)
import shapes as shapes_mod  # noqa: E402


def log(message: str) -> None:
    print(f"[bench] {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The machine


def cgroup_cpu_quota() -> int | None:
    """The control group's CPU quota in whole processors (rounded down, at least 1), if any.

    Reads cgroup v2's cpu.max along the process's cgroup path up to the root, or v1's
    cpu.cfs_quota_us / cpu.cfs_period_us of the cpu controller; the smallest quota wins.
    """
    quotas: list[int] = []
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        hierarchy, controllers, path = line.split(":", 2)
        path = path.strip("/")
        parts = path.split("/") if path else []
        if hierarchy == "0" and controllers == "":
            bases = ["/sys/fs/cgroup"]
            name = ("cpu.max",)
        elif "cpu" in controllers.split(","):
            bases = [os.path.join("/sys/fs/cgroup", controllers), "/sys/fs/cgroup/cpu",
                     "/sys/fs/cgroup/cpu,cpuacct"]
            name = ("cpu.cfs_quota_us", "cpu.cfs_period_us")
        else:
            continue
        for base in bases:
            if not os.path.isdir(base):
                continue
            for depth in range(len(parts), -1, -1):
                directory = os.path.join(base, *parts[:depth])
                try:
                    if len(name) == 1:
                        with open(os.path.join(directory, name[0])) as f:
                            quota_text, period_text = f.read().split()
                    else:
                        with open(os.path.join(directory, name[0])) as f:
                            quota_text = f.read().strip()
                        with open(os.path.join(directory, name[1])) as f:
                            period_text = f.read().strip()
                except (OSError, ValueError):
                    continue
                if quota_text in ("max", "-1"):
                    continue
                try:
                    quota, period = int(quota_text), int(period_text)
                except ValueError:
                    continue
                if quota > 0 and period > 0:
                    quotas.append(max(1, quota // period))
            break
    return min(quotas) if quotas else None


def affinity_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_thread_count() -> int:
    """What quilt's pool takes by default: the affinity set, lowered to the cgroup quota."""
    quota = cgroup_cpu_quota()
    count = affinity_count()
    return max(1, min(count, quota) if quota else count)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_total_bytes() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def first_line(cmd: list[str]) -> str | None:
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.splitlines()[0] if out else None


def quilt_version() -> str:
    from importlib import metadata
    try:
        return metadata.version("quilt-fold")
    except metadata.PackageNotFoundError:
        return "unknown"


def unused_results_path(name: str) -> str:
    """bench/results/<name>.json, or <name>-2.json, <name>-3.json, ... where a run earlier the
    same day has written that one: a second run never overwrites the results of the first."""
    path = os.path.join(RESULTS, f"{name}.json")
    copy = 1
    while os.path.exists(path):
        copy += 1
        path = os.path.join(RESULTS, f"{name}-{copy}.json")
    return path


def machine_description() -> dict:
    return {
        "cpu_model": cpu_model(),
        "online_cpus": os.cpu_count(),
        "affinity_count": affinity_count(),
        "cgroup_cpu_quota": cgroup_cpu_quota(),
        "default_threads": default_thread_count(),
        "memory_bytes": memory_total_bytes(),
        "kernel": platform.release(),
        "host": socket.gethostname(),
    }


def _git(*args: str) -> str | None:
    try:
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def _file_sha256(path: str) -> str:
    import hashlib
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _build_id(path: str) -> str | None:
    """The linker's build ID of a shared object: it survives the strip of an installed wheel,
    so it ties the installed module to the build directory that linked it."""
    try:
        notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True,
                               check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in notes.splitlines():
        if "Build ID:" in line:
            return line.split("Build ID:", 1)[1].strip()
    return None


def _ninja_flags(build_dir: str) -> dict[str, str]:
    """The compile flags of each target in a build directory's build.ninja, by target name: the
    flags the objects of the measured module were compiled with (the wide line-fold variants add
    their instruction sets to the baseline's)."""
    flags: dict[str, str] = {}
    target = source = None
    try:
        with open(os.path.join(build_dir, "build.ninja")) as f:
            for line in f:
                if line.startswith("build CMakeFiles/") and ".dir/" in line and ".o:" in line:
                    target, _, rest = line[len("build CMakeFiles/"):].partition(".dir/")
                    source = os.path.basename(rest.split(".o:", 1)[0])
                elif target is not None and line.startswith("  FLAGS = "):
                    given = line[len("  FLAGS = "):].strip()
                    # A target's objects share their flags, but for the wide variants, each
                    # with its instruction set: those are named by their source.
                    if flags.setdefault(target, given) != given:
                        flags[f"{target}/{source}"] = given
                    target = source = None
    except OSError:
        pass
    return flags


def build_description() -> dict:
    """What was measured: the checkout's commit, whether its tracked files were unchanged, and
    the compiler and flags of the build directory under build/ whose module is the one Python
    imports (matched by the linker's build ID); None where that cannot be told."""
    import importlib.util
    head = _git("rev-parse", "HEAD")
    status = _git("status", "--porcelain", "--untracked-files=no")
    changed = [line[3:] for line in status.splitlines()] if status is not None else None
    spec = importlib.util.find_spec("_quilt_native")
    module = spec.origin if spec is not None and spec.origin else None
    record = {
        "commit": head.strip() if head else None,
        "tree_clean": None if changed is None else not changed,
        "changed_files": changed,
        "module": module,
        "module_sha256": _file_sha256(module) if module else None,
        "module_build_id": _build_id(module) if module else None,
        "build_dir": None,
        "build_type": None,
        "compiler": None,
        "compiler_version": None,
        "flags": None,
    }
    if module is None or record["module_build_id"] is None:
        return record
    for cache in sorted(glob.glob(os.path.join(BUILD, "*", "CMakeCache.txt"))):
        build_dir = os.path.dirname(cache)
        built = os.path.join(build_dir, os.path.basename(module))
        if not os.path.isfile(built) or _build_id(built) != record["module_build_id"]:
            continue
        entries = {}
        with open(cache) as f:
            for line in f:
                key, _, value = line.partition("=")
                entries[key.split(":", 1)[0]] = value.strip()
        compiler = entries.get("CMAKE_CXX_COMPILER")
        record.update({
            "build_dir": os.path.relpath(build_dir, ROOT),
            "build_type": entries.get("CMAKE_BUILD_TYPE"),
            "compiler": compiler,
            "compiler_version": first_line([compiler, "--version"]) if compiler else None,
            "flags": _ninja_flags(build_dir),
        })
        break
    return record


# ---------------------------------------------------------------------------------------------
# Tools the harness makes for itself


def pyenv_python311_pattern() -> str:
    """Where pyenv keeps its 3.11 interpreters: $PYENV_ROOT, by default ~/.pyenv."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    return os.path.join(root, "versions", "3.11.*", "bin", "python3.11")


def _patch_release(path: str) -> int:
    """The patch number of a .../versions/3.11.N/bin/python3.11 path (-1 when it has none)."""
    version = os.path.basename(os.path.dirname(os.path.dirname(path)))
    patch = version.split(".")[2] if version.count(".") >= 2 else ""
    return int(patch) if patch.isdigit() else -1


def find_python311() -> str | None:
    """python3.11 on PATH, else the newest of pyenv's 3.11 interpreters."""
    candidates = [shutil.which("python3.11")]
    # Newest patch release first, compared as numbers (3.11.10 after 3.11.9).
    candidates += sorted(glob.glob(pyenv_python311_pattern()), key=_patch_release, reverse=True)
    is_311 = "import sys; print(sys.version_info[:2] == (3, 11))"
    for candidate in candidates:
        if candidate and first_line([candidate, "-c", is_311]) == "True":
            return candidate
    return None


def torch_python() -> str:
    """The torch environment's Python, created (and torch installed) on first use."""
    python = os.path.join(TORCH_VENV, "bin", "python")
    check = "import torch, numpy; print(torch.__version__)"
    version = first_line([python, "-c", check]) if os.path.exists(python) else None
    if version and version.split("+")[0] == TORCH_REQUIREMENT.split("==")[1]:
        return python
    base = find_python311()
    if base is None:
        raise RuntimeError("no Python 3.11 found: looked for python3.11 on PATH and for "
                           f"{pyenv_python311_pattern()}")
    log(f"creating {TORCH_VENV} with {base} and installing {TORCH_REQUIREMENT} (CPU build)")
    subprocess.run([base, "-m", "venv", "--clear", TORCH_VENV], check=True)
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    TORCH_REQUIREMENT, TORCH_NUMPY_REQUIREMENT], check=True)
    version = first_line([python, "-c", check])
    if not version:
        raise RuntimeError(f"torch does not import in {TORCH_VENV}")
    return python


def copy_bandwidth_binary() -> str:
    source = os.path.join(HERE, "copy_bandwidth.cpp")
    binary = os.path.join(BIN_DIR, "copy_bandwidth")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        os.makedirs(BIN_DIR, exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", source, "-o", binary], check=True)
    return binary


# ---------------------------------------------------------------------------------------------
# Running the workers


def run_worker(cmd: list[str], env_extra: dict[str, str], out_path: str) -> dict:
    env = dict(os.environ)
    env.update(env_extra)
    # The worker's standard error (progress, and any traceback) goes straight to ours.
    proc = subprocess.run(cmd, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}")
    with open(out_path) as f:
        return json.load(f)


def thread_env(threads: int) -> dict[str, str]:
    # OMP/MKL settings keep torch's intra-op pool at the count from its first use on.
    return {"QUILT_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads),
            "MKL_NUM_THREADS": str(threads)}


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs" if seconds < 1e-5 else f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms" if seconds < 1e-2 else f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(x: float | None) -> str:
    if x is None:
        return "—"
    if x >= 1:
        return f"{x:.0f}×" if x >= 100 else f"{x:.1f}×" if x >= 10 else f"{x:.2f}×"
    # Two significant figures, so that 0.0012 (quilt far faster) does not read as 0.00.
    return f"{x:#.2g}×"


def fmt_share(x: float | None) -> str:
    if x is None:
        return "—"
    return f"{100 * x:.0f} %" if x >= 0.1 else f"{100 * x:.1f} %" if x >= 0.001 else "<0.1 %"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="few repetitions and, unless --shapes says otherwise, "
                             "only the small cases")
    parser.add_argument("--shapes", help="comma-separated cases: " + ",".join(shapes_mod.SHAPES))
    parser.add_argument("--no-torch", action="store_true", help="leave PyTorch out")
    parser.add_argument("--threads", type=int,
                        help="the 'all threads' count "
                             "(default: the affinity set lowered to the cgroup quota)")
    parser.add_argument("--json", help="where the results go "
                                       "(default bench/results/<date>-<host>[-quick].json)")
    parser.add_argument("--no-package", action="store_true",
                        help="leave out the package's calls (reconstruct, tiny calls, 3-D); "
                             "--shapes leaves them out too")
    parser.add_argument("--rounds", type=int,
                        help="how many times the folds of quilt and torch are timed, in turns, "
                             "each case's time being the median of its rounds (default: 3, "
                             "with --quick 1)")
    parser.add_argument("--package-baseline", metavar="PYTHONPATH",
                        help="also time the package's calls with the _quilt_native and quilt "
                             "found on this path (an older build)")
    args = parser.parse_args(argv)

    profile = "quick" if args.quick else "full"
    if args.shapes:
        names = [n.strip() for n in args.shapes.split(",") if n.strip()]
        unknown = [n for n in names if n not in shapes_mod.SHAPES]
        if unknown:
            parser.error(f"unknown shape(s) {', '.join(unknown)}; "
                         f"known: {', '.join(shapes_mod.SHAPES)}")
    else:
        names = list(shapes_mod.QUICK_SHAPES if args.quick else shapes_mod.SHAPES)
    all_threads = args.threads if args.threads is not None else default_thread_count()
    if all_threads < 1:
        parser.error("--threads must be at least 1")
    rounds = args.rounds if args.rounds is not None else (1 if args.quick else 3)
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    thread_counts = sorted({1, all_threads})
    host = socket.gethostname()
    now = datetime.datetime.now()
    # A quick run is named apart, so it never overwrites the day's full results.
    suffix = "-quick" if args.quick else ""
    json_path = args.json or unused_results_path(f"{now:%Y-%m-%d}-{host}{suffix}")
    notes: list[str] = []

    import numpy as np

    machine = machine_description()
    # Read before anything is measured or written, so that the results file itself never makes
    # the tree look changed.
    build = build_description()
    log(f"{machine['cpu_model']}, {machine['affinity_count']} processors available; "
        f"threads {thread_counts}; cases {', '.join(names)} ({profile})")
    bw_binary = copy_bandwidth_binary()
    tpython = None
    if not args.no_torch:
        tpython = torch_python()

    os.makedirs(BUILD, exist_ok=True)
    results: dict[str, dict[int, dict]] = {n: {} for n in names}
    bandwidth: dict[int, dict] = {}
    torch_info: dict | None = None
    comparisons: dict[str, dict] = {}
    with tempfile.TemporaryDirectory(prefix="bench-run-", dir=BUILD) as tmp:
        for t in thread_counts:
            log(f"copy bandwidth, {t} thread(s)")
            mib, reps = BANDWIDTH[profile]
            out = subprocess.run([bw_binary, str(t), str(mib), str(reps)], capture_output=True,
                                 text=True, check=True).stdout
            bandwidth[t] = json.loads(out)

        # The host's load moves within minutes, so the folds of quilt and torch are timed in
        # turns, a round of each after the other: every case's time, and its share of the limit
        # beside it, is the median over rounds spread across the run. The first round also times
        # the package calls of the workflow, the NumPy loop and torch's unfold.
        quilt_hashes: dict[str, str] = {}
        expect_path = os.path.join(tmp, "quilt-hashes.json")
        for r in range(rounds):
            which = f", round {r + 1} of {rounds}" if rounds > 1 else ""
            for t in thread_counts:
                log(f"quilt, {t} thread(s){which}"
                    + (" (and the NumPy loop)" if t == 1 and r == 0 else ""))
                out_path = os.path.join(tmp, f"quilt-{t}-{r}.json")
                cmd = [sys.executable, os.path.join(HERE, "worker_quilt.py"),
                       "--shapes", ",".join(names),
                       "--threads", str(t), "--profile", profile, "--out", out_path,
                       "--bandwidth-probe", bw_binary, *map(str, BANDWIDTH[profile])]
                if r == 0 and t == 1:
                    cmd.append("--numpy-loop")
                if r > 0:
                    cmd.append("--fold-only")
                doc = run_worker(cmd, thread_env(t), out_path)
                for n in names:
                    results[n].setdefault(t, {}).setdefault("quilt_rounds", []).append(
                        doc["shapes"][n])
                    quilt_hashes.setdefault(n, doc["shapes"][n]["output_sha256"])
            if not tpython:
                continue
            if r == 0:
                with open(expect_path, "w") as f:
                    json.dump(quilt_hashes, f)
            for t in thread_counts:
                log(f"torch, {t} thread(s){which}")
                out_path = os.path.join(tmp, f"torch-{t}-{r}.json")
                cmd = [tpython, os.path.join(HERE, "worker_torch.py"), "--shapes", ",".join(names),
                       "--threads", str(t), "--profile", profile, "--out", out_path]
                cmd += ["--expect", expect_path, "--dump-dir", tmp] if r == 0 else ["--fold-only"]
                doc = run_worker(cmd, thread_env(t), out_path)
                torch_info = {k: doc[k] for k in ("torch_version", "numpy_version", "python")}
                if doc["torch_threads"] != t and r == 0:
                    notes.append(f"torch ran with {doc['torch_threads']} threads "
                                 f"when asked for {t}")
                for n in names:
                    rec = doc["shapes"][n]
                    results[n][t].setdefault("torch_rounds", []).append(rec)
                    dumped = rec.get("dumped_output")
                    if dumped and n not in comparisons:
                        cmp_path = os.path.join(tmp, f"compare-{n}.json")
                        comparisons[n] = run_worker(
                            [sys.executable, os.path.join(HERE, "worker_quilt.py"), "--shapes", n,
                             "--threads", "1", "--compare", dumped, "--out", cmp_path],
                            thread_env(1), cmp_path)
                    if dumped:
                        os.remove(dumped)
        if not tpython:
            notes.append("PyTorch left out (--no-torch)")

        package: dict[str, dict[str, dict]] = {}
        # A run restricted to named fold cases leaves the package's calls out too.
        if not args.no_package and not args.shapes:
            builds = {"current": None}
            if args.package_baseline:
                builds["baseline"] = args.package_baseline
            for build, path in builds.items():
                for t in thread_counts:
                    log(f"package calls ({build} build), {t} thread(s)")
                    out_path = os.path.join(tmp, f"package-{build}-{t}.json")
                    cmd = [sys.executable, os.path.join(HERE, "worker_package.py"),
                           "--shapes", "reconstruct,tiny,volume,half", "--threads", str(t),
                           "--profile", profile, "--out", out_path]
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
                unfold_names = ",".join([*cases[:1 if profile == "quick" else None], "tiny"])
                for t in thread_counts:
                    log(f"torch unfold of the package's cases, {t} thread(s)")
                    out_path = os.path.join(tmp, f"package-torch-{t}.json")
                    cmd = [tpython, os.path.join(HERE, "worker_torch.py"), "--unfold-only",
                           "--shapes", unfold_names, "--threads", str(t), "--profile", profile,
                           "--out", out_path]
                    package.setdefault("torch", {})[str(t)] = run_worker(cmd, thread_env(t),
                                                                         out_path)

    # -----------------------------------------------------------------------------------------
    # Putting it together
    shape_docs = {}
    problems: list[str] = []
    for n in names:
        s = shapes_mod.SHAPES[n]
        per_t = {}
        numpy_rec = results[n][1]["quilt_rounds"][0].get("numpy")
        numpy_s = None if numpy_rec is None or numpy_rec["skipped"] else numpy_rec["median_s"]
        input_hashes = set()
        quilt_out = set()
        columns_out = set()
        torch_out = set()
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
            torch_fold_s = (timing_over_rounds([rec["torch_fold_only"] for rec in torch_rounds])
                            ["median_s"] if td else None)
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
                    "unfold": flow["unfold"], "coverage": flow["coverage"],
                    "reconstruct": flow["reconstruct"],
                    "torch_unfold": td["unfold"] if td else None,
                    "unfold_over_torch": (flow["unfold"]["median_s"] / torch_unfold_s
                                          if torch_unfold_s else None),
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
                "columns_over_torch": columns_timing["median_s"] / torch_fold_s if torch_fold_s
                else None,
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
            problems.append(f"{n}: quilt.fold_columns's output differs from quilt's fold of the "
                            f"same patches")
        if not checks["unfold_same_for_all_thread_counts"]:
            problems.append(f"{n}: quilt.unfold's patches differ between thread counts")
        if checks["unfold_equals_torch"] is False:
            problems.append(f"{n}: quilt.unfold's patches are not those of torch's unfold")
        if checks["quilt_equals_torch"] is False:
            c = comparisons.get(n)
            detail = (f" ({c['elements_differing']} of {c['elements']} elements, "
                      f"max abs difference {c['max_abs_diff']:.3g})" if c else "")
            problems.append(f"{n}: quilt's output is not bit-identical to torch's{detail}")
        shape_docs[n] = {
            "shape": {"c": s.c, "h": s.h, "w": s.w, "ph": s.ph, "pw": s.pw, "sh": s.sh, "sw": s.sw,
                      "dtype": s.dtype, "window": "hann" if s.window else None, "l": s.l},
            "stands_for": s.stands_for,
            "bytes_moved": s.bytes_moved,
            "results": per_t,
            "checks": checks,
        }

    versions = {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "quilt": quilt_version(),
        "compiler": first_line(["g++", "--version"]),
        "torch": torch_info["torch_version"] if torch_info else None,
        "torch_python": torch_info["python"] if torch_info else None,
        "torch_numpy": torch_info["numpy_version"] if torch_info else None,
    }
    # quilt.unfold's patches of the package's cases: the same for every thread count, and torch's.
    for t_doc in package.get("current", {}).values():
        for name, rec in t_doc.get("reconstruct", {}).items():
            torch_rec = package.get("torch", {}).get(str(t_doc["threads"]), {}).get(
                "shapes", {}).get(name)
            if torch_rec and torch_rec["unfold_sha256"] != rec["unfold_sha256"]:
                problems.append(f"package {name}: quilt.unfold's patches are not those of torch's "
                                f"unfold at {t_doc['threads']} thread(s)")
            if rec.get("unfold_out_sha256", rec["unfold_sha256"]) != rec["unfold_sha256"]:
                problems.append(f"package {name}: quilt.unfold into out= differs from its new "
                                f"result at {t_doc['threads']} thread(s)")
        for name, rec in (t_doc.get("half") or {}).items():
            for fmt, entry in rec.get("formats", {}).items():
                for call in ("fold", "reconstruct"):
                    if not entry[f"{call}_same_bits"]:
                        problems.append(f"package {name}: quilt.{call} of {fmt} patches differs "
                                        f"from the float32 call on the same values at "
                                        f"{t_doc['threads']} thread(s)")
    document = {
        "schema": 2,
        "date": now.isoformat(timespec="seconds"),
        "mode": profile,
        "build": build,
        "machine": machine,
        "thread_counts": thread_counts,
        "rounds": rounds,
        "versions": versions,
        "bandwidth": {str(t): bandwidth[t] for t in thread_counts},
        "shapes": shape_docs,
        "problems": problems,
        "notes": notes,
        "package": package,
    }

    table = markdown_table(names, thread_counts, shape_docs, include_torch=tpython is not None)
    print(table)
    print()
    print(workflow_table(names, thread_counts, shape_docs, include_torch=tpython is not None))
    print()
    print("The patch workflow through the package: quilt.unfold of the case's image (against "
          "torch's unfold, in its own column layout), quilt.coverage of the case's window and "
          "quilt.reconstruct of the patches, each also as a multiple of the fold's time"
          + (" in the same round (the first)" if rounds > 1 else " above") + ".")
    print(("Times are medians per call" + (f", each the median of {rounds} rounds timed in turns "
           "with the peer's" if rounds > 1 else "") + ". ") +
          "quilt / torch and quilt / NumPy: quilt's time divided by "
          "the peer's, so below 1 means quilt is faster. fold_columns: quilt.fold_columns on "
          "torch's own input (the columns, already multiplied by the window where the case has "
          "one), its output the fold's bit for bit; fold_columns / torch sets it against torch's "
          "fold of the same windowed columns, the multiplication left out of both. The NumPy loop "
          "is single-threaded, so every row compares with the same time. Copy limit: the bytes "
          "that must move (patches read, output written) at the measured copy bandwidth of that "
          "many threads; share of limit: copy limit divided by quilt's time; share, limit "
          "beside: the same against the higher of the copy rates measured right before and "
          "right after the case was timed (with rounds, the median of the rounds' shares).")
    print(f"Machine: {machine['cpu_model']}, {machine['affinity_count']} processors available "
          f"(cgroup quota: {machine['cgroup_cpu_quota'] or 'none'}); Python {versions['python']}, "
          f"NumPy {versions['numpy']}, quilt {versions['quilt']}"
          + (f", torch {versions['torch']} (Python {versions['torch_python']}, "
             f"NumPy {versions['torch_numpy']})"
             if torch_info else "") + ".")
    print("Copy bandwidth (memcpy, read + write): " + ", ".join(
        f"{bandwidth[t]['best_bytes_per_s'] / 1e9:.1f} GB/s at {t} thread{'s' if t > 1 else ''}"
        for t in thread_counts) + ".")
    if package:
        print()
        print(package_table(package, thread_counts, bandwidth, shape_docs.get("tiny")))
    if problems:
        for p in problems:
            print(f"PROBLEM: {p}")
    else:
        same = ("inputs hashed equal in every worker; "
                "quilt's output is the same for every thread count")
        if tpython:
            same += " and bit-identical to torch's fold on every case"
        print(f"Checks: {same}.")

    os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
    chart = os.path.splitext(json_path)[0] + ".png"
    if not draw_chart(names, thread_counts, shape_docs, chart):
        notes.append("no chart: matplotlib is not installed in this Python")
        chart = None
    document["chart"] = chart
    with open(json_path, "w") as f:
        json.dump(document, f, indent=1)
        f.write("\n")
    for note in notes:
        print(f"Note: {note}.")
    print(f"Results: {json_path}" + (f", chart {chart}" if chart else ""))
    # A harness that cannot trust its own inputs, or quilt differing between thread counts, is a
    # failure; a difference from torch is a finding, reported above.
    broken = any(not d["checks"]["inputs_identical"]
                 or not d["checks"]["quilt_same_for_all_thread_counts"]
                 for d in shape_docs.values())
    return 1 if broken else 0


def timing_over_rounds(records: list[dict]) -> dict:
    """One measurement's rounds (timing.measure's records) as one: the median of the rounds'
    medians, with the extremes and counts over all of them."""
    medians = [r["median_s"] for r in records]
    return {"median_s": statistics.median(medians),
            "min_s": min(r["min_s"] for r in records),
            "max_s": max(r["max_s"] for r in records),
            "samples": sum(r["samples"] for r in records),
            "calls_per_sample": max(r["calls_per_sample"] for r in records),
            "calls": sum(r["calls"] for r in records),
            "round_medians_s": medians}


def limit_beside_over_rounds(bytes_moved: int, quilt_rounds: list[dict]) -> dict:
    """The copy limit beside a case in each round, set by the higher of the two rates measured
    right before and right after that round's timing (the stricter limit), and the round's share
    of it; the case's figures are the medians over rounds. Each share sets a round's time against
    its own limit, never against another round's."""
    beside = [{k: rec[k] for k in ("bandwidth_before", "bandwidth_after") if k in rec}
              for rec in quilt_rounds]
    limits, shares = [], []
    for probes, rec in zip(beside, quilt_rounds):
        if probes:
            limit = bytes_moved / max(p["best_bytes_per_s"] for p in probes.values())
            limits.append(limit)
            shares.append(limit / rec["quilt"]["median_s"])
    return {"bandwidth_beside": beside,
            "limit_beside_s": statistics.median(limits) if limits else None,
            "share_of_limit_beside": statistics.median(shares) if shares else None,
            "round_shares_of_limit_beside": shares}


def package_table(package: dict, thread_counts, bandwidth, tiny_doc) -> str:
    """The package's calls: reconstruct, coverage and unfold against the fold (unfold against
    torch's too), tiny calls, the 3-D fold."""
    builds = [b for b in ("baseline", "current") if b in package]
    lines = ["| call | case | threads | " + " | ".join(builds) + " |",
             "|---|---|---|" + "---|" * len(builds)]

    def cell(build, t, pick):
        try:
            value = pick(package[build][str(t)])
        except (KeyError, TypeError):
            value = None
        return "—" if value is None else value

    def torch_unfold(t, name):
        shapes = package.get("torch", {}).get(str(t), {}).get("shapes", {})
        return shapes.get(name, {}).get("unfold")

    current = package["current"][str(thread_counts[0])]
    for name, rec in current["reconstruct"].items():
        for t in thread_counts:
            for what in ("fold", "reconstruct"):
                values = [cell(b, t, lambda d: fmt_time(d["reconstruct"][name][what]["median_s"]))
                          for b in builds]
                lines.append(f"| quilt.{what} | {name}: {rec['describe']} | {t} | "
                             + " | ".join(values) + " |")
            ratios = [cell(b, t, lambda d: f"{d['reconstruct'][name]['reconstruct_over_fold']:.2f}×")
                      for b in builds]
            lines.append(f"| reconstruct / fold | {name} | {t} | " + " | ".join(ratios) + " |")
            for what, label in (("coverage", "coverage"), ("unfold", "unfold"),
                                ("unfold_out", "unfold, out=")):
                values = [cell(b, t, lambda d: fmt_time(d["reconstruct"][name][what]["median_s"]))
                          for b in builds]
                lines.append(f"| quilt.{label} | {name} | {t} | " + " | ".join(values) + " |")
                key = f"{what}_over_fold"
                ratios = [cell(b, t, lambda d: f"{d['reconstruct'][name][key]:.2f}×")
                          for b in builds]
                lines.append(f"| {label} / fold | {name} | {t} | " + " | ".join(ratios) + " |")
            torch = torch_unfold(t, name)
            if torch:
                lines.append(f"| torch unfold | {name} | {t} | "
                             + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |")
                ratios = [cell(b, t, lambda d: fmt_ratio(
                    d["reconstruct"][name]["unfold"]["median_s"] / torch["median_s"]))
                    for b in builds]
                lines.append(f"| unfold / torch | {name} | {t} | " + " | ".join(ratios) + " |")
    if current.get("tiny"):
        for t in thread_counts:
            for what, label in (("fold", "quilt.fold"), ("fold_out", "quilt.fold, out="),
                                ("reconstruct", "quilt.reconstruct"), ("unfold", "quilt.unfold"),
                                ("unfold_out", "quilt.unfold, out=")):
                values = [cell(b, t, lambda d: fmt_time(d["tiny"][what]["median_s"]))
                          for b in builds]
                lines.append(f"| {label} | tiny: {current['tiny']['describe']} | {t} | "
                             + " | ".join(values) + " |")
            torch = (tiny_doc or {}).get("results", {}).get(str(t), {}).get("torch")
            if torch:
                lines.append(f"| torch fold | tiny | {t} | "
                             + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |")
            torch = torch_unfold(t, "tiny")
            if torch:
                lines.append(f"| torch unfold | tiny | {t} | "
                             + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |")
    for name, rec in (current.get("half") or {}).items():
        for fmt in rec.get("formats", {}):
            for t in thread_counts:
                for call in ("fold", "reconstruct"):
                    for key, label in ((f"{call}_float32", f"quilt.{call}, float32"),
                                       (call, f"quilt.{call}, {fmt}")):
                        values = [cell(b, t, lambda d: fmt_time(
                            d["half"][name]["formats"][fmt][key]["median_s"])) for b in builds]
                        lines.append(f"| {label} | {name}: {rec['describe']} | {t} | "
                                     + " | ".join(values) + " |")
                    ratios = [cell(b, t, lambda d: f"{d['half'][name]['formats'][fmt][call + '_over_float32']:.2f}×")
                              for b in builds]
                    lines.append(f"| {call}, {fmt} / float32 | {name} | {t} | "
                                 + " | ".join(ratios) + " |")
    volume = current.get("volume")
    if volume and "quilt" in volume:
        numpy_rec = package["current"].get("1", {}).get("volume", {}).get("numpy")
        for t in thread_counts:
            rec = package["current"][str(t)]["volume"]
            values = [cell(b, t, lambda d: fmt_time(d["volume"]["quilt"]["median_s"]))
                      for b in builds]
            lines.append(f"| _fold (3-D) | {volume['describe']} | {t} | " + " | ".join(values)
                         + " |")
            share = fmt_share(rec["bytes_moved"] / bandwidth[t]["best_bytes_per_s"]
                              / rec["quilt"]["median_s"])
            lines.append(f"| share of copy limit | 3-D | {t} | " + " | ".join(
                share if b == "current" else "—" for b in builds) + " |")
        if numpy_rec:
            lines.append("| NumPy loop (1 thread) | 3-D | 1 | " + " | ".join(
                fmt_time(numpy_rec["median_s"]) if b == "current" else "—" for b in builds)
                + " |")
    return "\n".join(lines)


def markdown_table(names, thread_counts, shape_docs, include_torch: bool) -> str:
    head = ["case", "shape", "threads", "quilt"]
    if include_torch:
        head += ["torch fold", "quilt / torch"]
    head += ["fold_columns"]
    if include_torch:
        head += ["fold_columns / torch"]
    head += ["NumPy loop", "quilt / NumPy", "copy limit", "share of limit", "share, limit beside"]
    if include_torch:
        head += ["= torch"]
    rows = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for n in names:
        d = shape_docs[n]
        s = shapes_mod.SHAPES[n]
        for i, t in enumerate(thread_counts):
            r = d["results"][str(t)]
            numpy_rec = r["numpy"]
            if numpy_rec is None:
                numpy_cell = "—"
            elif numpy_rec["skipped"]:
                numpy_cell = f"skipped (~{numpy_rec['estimate_s']:.0f} s)"
            else:
                numpy_cell = fmt_time(numpy_rec["median_s"])
            cells = [n if i == 0 else "", s.describe() if i == 0 else "", str(t),
                     fmt_time(r["quilt"]["median_s"])]
            if include_torch:
                cells += [fmt_time(r["torch"]["median_s"] if r["torch"] else None),
                          fmt_ratio(r["quilt_over_torch"])]
            cells += [fmt_time(r["columns"]["median_s"])]
            if include_torch:
                cells += [fmt_ratio(r["columns_over_torch"])]
            cells += [numpy_cell, fmt_ratio(r["quilt_over_numpy"]), fmt_time(r["limit_s"]),
                      fmt_share(r["share_of_limit"]), fmt_share(r.get("share_of_limit_beside"))]
            if include_torch:
                eq = d["checks"]["quilt_equals_torch"]
                cells += [("yes" if eq else "NO") if i == 0 else ""]
            rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def workflow_table(names, thread_counts, shape_docs, include_torch: bool) -> str:
    head = ["case", "threads", "fold", "coverage", "coverage / fold", "reconstruct",
            "reconstruct / fold", "unfold", "unfold / fold"]
    if include_torch:
        head += ["torch unfold", "unfold / torch"]
    rows = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for n in names:
        for i, t in enumerate(thread_counts):
            r = shape_docs[n]["results"][str(t)]
            flow = r["workflow"]
            cells = [n if i == 0 else "", str(t), fmt_time(flow["fold"]["median_s"]),
                     fmt_time(flow["coverage"]["median_s"]), fmt_ratio(flow["coverage_over_fold"]),
                     fmt_time(flow["reconstruct"]["median_s"]),
                     fmt_ratio(flow["reconstruct_over_fold"]),
                     fmt_time(flow["unfold"]["median_s"]), fmt_ratio(flow["unfold_over_fold"])]
            if include_torch:
                torch_unfold = flow["torch_unfold"]
                cells += [fmt_time(torch_unfold["median_s"] if torch_unfold else None),
                          fmt_ratio(flow["unfold_over_torch"])]
            rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def draw_chart(names, thread_counts, shape_docs, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    series = []
    for t in thread_counts:
        series.append((f"quilt, {t} thr.",
                       [shape_docs[n]["results"][str(t)]["quilt"]["median_s"] for n in names]))
        if shape_docs[names[0]]["results"][str(t)]["torch"]:
            series.append((f"torch, {t} thr.",
                           [shape_docs[n]["results"][str(t)]["torch"]["median_s"] for n in names]))
        series.append((f"copy limit, {t} thr.",
                       [shape_docs[n]["results"][str(t)]["limit_s"] for n in names]))
    fig, ax = plt.subplots(figsize=(11, 5))
    width = 0.8 / len(series)
    for k, (label, values) in enumerate(series):
        ax.bar([i + k * width for i in range(len(names))], values, width, label=label)
    ax.set_xticks([i + 0.4 - width / 2 for i in range(len(names))], names)
    ax.set_yscale("log")
    ax.set_ylabel("seconds per call (median)")
    ax.legend(fontsize="small", ncols=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


if __name__ == "__main__":
    sys.exit(main())
