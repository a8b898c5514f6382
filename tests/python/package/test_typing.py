"""What type checkers see of the installed package: a script using quilt and _quilt_native passes
mypy --strict and pyright's strict mode, and the same checkers reject one that misuses them.

Both run in a fresh process in an empty folder, so they find the package, the typing marker and
the module's stub-only package where they are installed, never in the checkout."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

CONSUMER = """\
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _quilt_native
import quilt


def restore(patches: NDArray[np.float64]) -> NDArray[np.floating[Any]]:
    window = quilt.window("hann", 16)
    return quilt.reconstruct(patches, (64, 64), stride=8, window=window)


def fold_in_place(patches: NDArray[np.float64], out: NDArray[np.float64]) -> None:
    l, c, ph, pw = patches.shape
    _quilt_native.fold_add(patches.ctypes.data, out.ctypes.data, l, c, ph, pw, 64, 64, 8, 8,
                           None, "f64")


def keep_float32(patches: NDArray[np.float32], frames: NDArray[np.float32]) -> None:
    # The result has the patches' dtype, for the checkers too.
    window: NDArray[np.float32] = quilt.window(("kaiser", 8.6), (8, 8), np.float32)
    folded: NDArray[np.float32] = quilt.fold(patches, 64, 8, window=window, padding=(4, 4))
    average: NDArray[np.float32] = quilt.reconstruct(patches, [64, 64], channel_axis=-1)
    signal: NDArray[np.float32] = quilt.overlap_add(frames, 256, frame_axis=-1)
    cut: NDArray[np.float32] = quilt.unfold(folded, (8, 8, 8))
    weights: NDArray[np.float32] = quilt.coverage(64, 8, dtype=np.float32)
    columns = np.ascontiguousarray(cut.reshape(len(cut), -1).T)
    image: NDArray[np.float32] = quilt.fold_columns(columns, (64, 64), 8, stride=(8, 8),
                                                    padding=0)
    print(average, signal, cut, weights, image)


def sizes_from_numpy(image: NDArray[np.float64]) -> None:
    # Sizes read off arrays are NumPy integers; patch sizes may be lists.
    size = np.int64(image.shape[-1])
    patches = quilt.unfold(image, size // 4, np.int64(8))
    again = quilt.fold(patches, (size, size), stride=[8, 8])
    print(quilt.overlap_add(np.ones((3, 4)), np.int64(2)), again)
    print(quilt.sliding_window(lambda batch: batch, image, [16, 16], stride=[8, 8],
                               batch_size=np.int64(4)))


abi: int = _quilt_native._ABI_VERSION
"""

# Each line misuses one of the two, in a way that only their type information shows.
MISUSES = """\
import numpy as np
from numpy.typing import NDArray

import _quilt_native
import quilt

abi: str = _quilt_native._ABI_VERSION
_quilt_native.fold_add(0, 0, 1, 1, 1, 1, 1, 1, 1, 1, None, 64)
quilt.fold([[[[1.0]]]], "1")
quilt.window("kaiser", 16)
doubles: NDArray[np.float64] = quilt.coverage(8, 2, dtype=np.float32)
quilt.fold_columns([[1.0]], 1, 1, dilation=2)
"""
MISUSED_LINES = {7, 8, 9, 10, 11, 12}

pytestmark = pytest.mark.no_sanitizer("the checkers are separate programs that load nothing of the module")


def run_mypy(script):
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--show-error-codes",
            "--no-error-summary",
            script.name,
        ],
        cwd=script.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )


def mypy_error_lines(done, script):
    prefix = f"{script.name}:"
    return {
        int(line[len(prefix) :].split(":")[0])
        for line in done.stdout.splitlines()
        if line.startswith(prefix) and ": error:" in line
    }


def run_pyright(script):
    (script.parent / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return subprocess.run(
        [str(Path(sys.executable).parent / "pyright"), "--pythonpath", sys.executable, "--outputjson", script.name],
        cwd=script.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )


def pyright_error_lines(done, script):
    report = json.loads(done.stdout)
    # pyright counts lines from 0.
    return {
        diagnostic["range"]["start"]["line"] + 1
        for diagnostic in report["generalDiagnostics"]
        if diagnostic["severity"] == "error"
    }


CHECKERS = [(run_mypy, mypy_error_lines), (run_pyright, pyright_error_lines)]
CHECKER_IDS = ["mypy", "pyright"]


@pytest.mark.parametrize(("run", "error_lines"), CHECKERS, ids=CHECKER_IDS)
def test_a_correct_consumer_passes(tmp_path, run, error_lines):
    script = tmp_path / "consumer.py"
    script.write_text(CONSUMER)
    done = run(script)
    assert done.returncode == 0, done.stdout + done.stderr
    assert error_lines(done, script) == set()


@pytest.mark.parametrize(("run", "error_lines"), CHECKERS, ids=CHECKER_IDS)
def test_each_misuse_is_an_error(tmp_path, run, error_lines):
    script = tmp_path / "misuse.py"
    script.write_text(MISUSES)
    done = run(script)
    assert done.returncode != 0
    # Errors on exactly those lines: none on the imports, which an unfound stub would cause.
    assert error_lines(done, script) == MISUSED_LINES, done.stdout + done.stderr
