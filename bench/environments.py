"""The Pythons the peers run in: the torch environment of the fold benchmarks (Python 3.11,
torch's CPU build) and the sliding-window sweep's (CPython 3.12 with torch, MONAI, timm,
scikit-image and a quilt wheel built for it), each created on first use under build/ and reused
afterwards.
"""

from __future__ import annotations

import glob
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import tarfile

from bench.harness import BUILD, ROOT, first_line, log

TORCH_VENV = os.path.join(BUILD, "bench-torch-venv")
# The CPU build that pip takes for Python 3.11 here; a bare "torch" would pull a CUDA build.
TORCH_REQUIREMENT = "torch==2.13.0"
TORCH_NUMPY_REQUIREMENT = "numpy==2.4.6"

SLIDING_VENV = os.path.join(BUILD, "bench-sliding-venv")
WHEEL_DIR = os.path.join(BUILD, "bench-sliding-dist")
WHEEL_BUILD_DIR = os.path.join(BUILD, "bench-sliding-wheel-build")
# The 3.12 wheel of torch 2.13 that pip finds here is a CUDA build (some 4 GB installed); it runs
# on the CPU. The rest is pinned to what installed beside it, so that runs stay comparable.
REQUIREMENTS = [
    "torch==2.13.0",
    "torchvision==0.28.0",
    "numpy==2.6.0",
    "timm==1.1.0",
    "pillow==13.1.0",
    "scikit-image==0.26.0",
]
# MONAI without its dependencies: it would otherwise be free to move torch or numpy.
MONAI_REQUIREMENT = "monai==1.6.1"
# For the out-of-core case (sliding_out_of_core); added to an environment made before.
ZARR_REQUIREMENT = "zarr==3.5.0"
QUILT_SOURCES = ["src", "python", "CMakeLists.txt", "pyproject.toml"]
STAMP = os.path.join(SLIDING_VENV, "quilt-sources.sha256")
SOURCE_COPY = os.path.join(BUILD, "bench-sliding-src")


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


def pip_install(python: str, *args: str) -> None:
    """pip install `args` into the environment of `python`, quietly; a failure raises."""
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *args], check=True)


def torch_python() -> str:
    """The torch environment's Python, created (and torch installed) on first use."""
    python = os.path.join(TORCH_VENV, "bin", "python")
    check = "import torch, numpy; print(torch.__version__)"
    version = first_line([python, "-c", check]) if os.path.exists(python) else None
    if version and version.split("+")[0] == TORCH_REQUIREMENT.split("==")[1]:
        return python
    base = find_python311()
    if base is None:
        raise RuntimeError(f"no Python 3.11 found: looked for python3.11 on PATH and for {pyenv_python311_pattern()}")
    log(f"creating {TORCH_VENV} with {base} and installing {TORCH_REQUIREMENT} (CPU build)")
    subprocess.run([base, "-m", "venv", "--clear", TORCH_VENV], check=True)
    pip_install(python, TORCH_REQUIREMENT, TORCH_NUMPY_REQUIREMENT)
    version = first_line([python, "-c", check])
    if not version:
        raise RuntimeError(f"torch does not import in {TORCH_VENV}")
    return python


def sources_digest(source: str) -> str:
    digest = hashlib.sha256()
    for top in QUILT_SOURCES:
        path = os.path.join(source, top)
        files = (
            [path]
            if os.path.isfile(path)
            else sorted(
                os.path.join(d, f)
                for d, dirs, names in os.walk(path)
                if "__pycache__" not in d
                for f in names
                if not f.endswith(".pyc")
            )
        )
        for name in files:
            digest.update(os.path.relpath(name, source).encode() + b"\0")
            with open(name, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def quilt_source(worktree: bool) -> tuple[str, str]:
    """(the directory the wheel is built from, what it is): the last commit, exported to
    build/bench-sliding-src, since others' edits in progress share the working tree; or the
    working tree itself."""
    if worktree:
        return ROOT, "the working tree"
    commit = subprocess.run(
        ["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True, check=True
    ).stdout.strip()
    marker = os.path.join(SOURCE_COPY, ".commit")
    if not (os.path.exists(marker) and pathlib.Path(marker).read_text().strip() == commit):
        if os.path.isdir(SOURCE_COPY):
            shutil.rmtree(SOURCE_COPY)
        os.makedirs(SOURCE_COPY)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(SOURCE_COPY, filter="data")
        with open(marker, "w") as f:
            f.write(commit + "\n")
    return SOURCE_COPY, f"commit {commit}"


def sliding_python(source: str) -> str:
    """The environment's Python, created on first use; quilt's wheel built from `source` and
    installed when its sources differ from the installed one's."""
    python = os.path.join(SLIDING_VENV, "bin", "python")
    probe = (
        "import torch, monai, timm, skimage, numpy; "
        "print(torch.__version__.split('+')[0], monai.__version__, timm.__version__)"
    )
    want = " ".join(r.split("==")[1] for r in ["torch==2.13.0", MONAI_REQUIREMENT, "timm==1.1.0"])
    have = first_line([python, "-c", probe]) if os.path.exists(python) else None
    if have != want:
        base = first_line([os.path.join(ROOT, "tools", "find-python"), "3.12"])
        if not base:
            raise RuntimeError("no CPython 3.12 found (tools/find-python 3.12)")
        log(f"creating {SLIDING_VENV} with {base}: {', '.join(REQUIREMENTS)}, {MONAI_REQUIREMENT} (a few GB)")
        subprocess.run([base, "-m", "venv", "--clear", SLIDING_VENV], check=True)
        pip_install(python, *REQUIREMENTS)
        pip_install(python, "--no-deps", MONAI_REQUIREMENT)
        if os.path.exists(STAMP):
            os.remove(STAMP)
    zarr_version = ZARR_REQUIREMENT.split("==")[1]
    if first_line([python, "-c", "import zarr; print(zarr.__version__)"]) != zarr_version:
        pip_install(python, ZARR_REQUIREMENT)
    digest = sources_digest(source)
    installed = pathlib.Path(STAMP).read_text().strip() if os.path.exists(STAMP) else None
    if installed != digest:
        log(f"building quilt's wheel from {source} into {WHEEL_DIR}")
        for old in os.listdir(WHEEL_DIR) if os.path.isdir(WHEEL_DIR) else []:
            os.remove(os.path.join(WHEEL_DIR, old))
        subprocess.run(
            [
                os.path.join(ROOT, ".venv", "bin", "python"),
                "-m",
                "pip",
                "wheel",
                source,
                "--quiet",
                "--no-deps",
                "--no-build-isolation",
                "-w",
                WHEEL_DIR,
                f"-Cbuild-dir={WHEEL_BUILD_DIR}",
            ],
            check=True,
        )
        [wheel] = [os.path.join(WHEEL_DIR, w) for w in os.listdir(WHEEL_DIR) if w.endswith(".whl")]
        pip_install(python, "--force-reinstall", "--no-deps", wheel)
        with open(STAMP, "w") as f:
            f.write(digest + "\n")
    return python


def sliding_versions(python: str) -> dict:
    """The versions of the sweep's environment's Python and packages, quilt's among them."""
    code = (
        "import json, sys, torch, monai, timm, numpy, quilt; from importlib import metadata; "
        "print(json.dumps({'python': sys.version.split()[0], 'torch': torch.__version__, "
        "'monai': monai.__version__, 'timm': timm.__version__, 'numpy': numpy.__version__, "
        "'quilt': metadata.version('quilt-fold')}))"
    )
    return json.loads(subprocess.run([python, "-c", code], capture_output=True, text=True, check=True).stdout)
