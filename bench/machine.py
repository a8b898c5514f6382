"""The machine and the build a benchmark measures: the descriptions every result file records.

The default thread count is the module's own: `_quilt_native._thread_count()`, asked in a fresh
process, so that the question starts no pool in the process that measures, and the answer is the
count quilt takes on this machine, however its pool works it out.
"""

from __future__ import annotations

import glob
import hashlib
import importlib.util
import os
import platform
import socket
import subprocess
import sys

from bench.harness import BUILD, ROOT, first_line

# The settings that override the pool's default; the question leaves them out.
THREAD_SETTINGS = ("QUILT_NUM_THREADS", "QUILT_THREADS")
ASK_THREAD_COUNT = "import _quilt_native; print(_quilt_native._thread_count())"


def default_thread_count(python: str | None = None) -> int:
    """How many threads quilt's pool takes by default on this machine, in `python` (this
    interpreter unless given), which must import _quilt_native."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_SETTINGS}
    cmd = [python or sys.executable, "-c", ASK_THREAD_COUNT]
    try:
        answer = subprocess.run(cmd, capture_output=True, text=True, env=env)
    except OSError as error:
        raise RuntimeError(f"{cmd[0]} could not tell quilt's default thread count: {error}") from error
    if answer.returncode != 0 or not answer.stdout.strip().isdigit():
        raise RuntimeError(
            f"{cmd[0]} could not tell quilt's default thread count: "
            f"{answer.stderr.strip() or answer.stdout.strip() or 'no answer'}"
        )
    return int(answer.stdout)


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


def affinity_count() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def quilt_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("quilt-fold")
    except metadata.PackageNotFoundError:
        return "unknown"


def machine_description(python: str | None = None) -> dict:
    """The machine, with the default thread count of quilt as `python` imports it."""
    return {
        "cpu_model": cpu_model(),
        "online_cpus": os.cpu_count(),
        "affinity_count": affinity_count(),
        "default_threads": default_thread_count(python),
        "memory_bytes": memory_total_bytes(),
        "kernel": platform.release(),
        "host": socket.gethostname(),
    }


def _git(*args: str) -> str | None:
    try:
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def _file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _build_id(path: str) -> str | None:
    """The linker's build ID of a shared object: it survives the strip of an installed wheel,
    so it ties the installed module to the build directory that linked it."""
    try:
        notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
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
                    target, _, rest = line[len("build CMakeFiles/") :].partition(".dir/")
                    source = os.path.basename(rest.split(".o:", 1)[0])
                elif target is not None and line.startswith("  FLAGS = "):
                    given = line[len("  FLAGS = ") :].strip()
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
    head = _git("rev-parse", "HEAD")
    status = _git("status", "--porcelain", "--untracked-files=no")
    changed = [line[3:] for line in status.splitlines()] if status is not None else None
    spec = importlib.util.find_spec("_quilt_native")
    module = spec.origin if spec is not None and spec.origin else None
    record: dict[str, object] = {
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
        record.update(
            {
                "build_dir": os.path.relpath(build_dir, ROOT),
                "build_type": entries.get("CMAKE_BUILD_TYPE"),
                "compiler": compiler,
                "compiler_version": first_line([compiler, "--version"]) if compiler else None,
                "flags": _ninja_flags(build_dir),
            }
        )
        break
    return record
