"""Running a worker: a fresh process per measurement, its thread settings, and the copy-bandwidth
program the fold workers probe the machine with.

Every measurement runs in a process of its own because quilt's pool fixes its size when a process
first computes. A worker is a module of this package, started as `python -m bench.<name>` from the
repository's root in whichever environment it measures.
"""

from __future__ import annotations

import json
import os
import subprocess

from bench.harness import BUILD, HERE, ROOT

BIN_DIR = os.path.join(BUILD, "bench-bin")

# Buffer size (MiB each, far above any last-level cache here) and repetitions of the copy.
BANDWIDTH = {"full": (512, 10), "quick": (128, 3)}


def module_command(python: str, name: str, *args: str) -> list[str]:
    """The command that runs bench.<name> in `python` (run from the repository's root)."""
    return [python, "-m", f"bench.{name}", *args]


def thread_env(threads: int) -> dict[str, str]:
    # OMP/MKL settings keep torch's intra-op pool at the count from its first use on.
    return {"QUILT_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads), "MKL_NUM_THREADS": str(threads)}


def run_module(cmd: list[str], env_extra: dict[str, str]) -> subprocess.CompletedProcess:
    """Runs `cmd` from the repository's root, where `-m bench.<name>` finds the package, with
    this process's environment and `env_extra`; its standard error (progress, and any traceback)
    goes straight to ours."""
    return subprocess.run(cmd, env={**os.environ, **env_extra}, cwd=ROOT)


def run_worker(cmd: list[str], env_extra: dict[str, str], out_path: str) -> dict:
    """Runs a worker that writes its record to `out_path`, and reads the record."""
    proc = run_module(cmd, env_extra)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}")
    with open(out_path) as f:
        return json.load(f)


def copy_bandwidth_binary() -> str:
    """The copy-bandwidth program, built with g++ into build/bench-bin when its source is newer."""
    source = os.path.join(HERE, "copy_bandwidth.cpp")
    binary = os.path.join(BIN_DIR, "copy_bandwidth")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        os.makedirs(BIN_DIR, exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", source, "-o", binary], check=True)
    return binary


def copy_bandwidth(binary: str, threads: int, profile: str) -> dict:
    """The machine's copy bandwidth at `threads` threads, as the program reports it."""
    mib, reps = BANDWIDTH[profile]
    out = subprocess.run([binary, str(threads), str(mib), str(reps)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)
