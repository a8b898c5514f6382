"""`python -m quilt demo`: a small synthetic image cut into patches and put back, run in a fresh
interpreter."""

import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quilt

SMALL = ["--size", "64", "--patch", "16", "--stride", "8"]


def run_quilt(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "quilt", *arguments], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def assert_report(stdout):
    text = stdout.lower()
    for word in ["error", "thread"]:
        assert word in text, stdout
    assert "time" in text or " ms" in text or "second" in text, stdout


def test_the_installed_command_is_quilt_fold(tmp_path):
    done = subprocess.run([str(Path(sys.executable).parent / "quilt-fold"), "--version"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["quilt-fold", quilt.__version__]


def test_demo_without_image(tmp_path):
    done = run_quilt("demo", *SMALL, "--no-image", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert_report(done.stdout)
    assert "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_demo_writes_png(tmp_path):
    image = pytest.importorskip("PIL.Image")
    path = tmp_path / "demo.png"
    done = run_quilt("demo", *SMALL, "--output", str(path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert_report(done.stdout)
    with image.open(path) as picture:
        assert picture.format == "PNG"
        picture.load()
        assert min(picture.size) > 0


@pytest.mark.parametrize("arguments", [["demo", "--no-such-option"], ["demo", "--size", "big"],
                                       ["no-such-command"]], ids=["option", "value", "command"])
def test_bad_usage_exits_2(tmp_path, arguments):
    done = run_quilt(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr and done.stderr.strip()


def test_quilt_error_exits_1_with_one_line(tmp_path):
    done = run_quilt("demo", "--size", "16", "--patch", "32", "--stride", "8", "--no-image",
                     cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    assert "32" in lines[0] and "16" in lines[0]


def test_a_closed_standard_output_ends_the_demo_quietly(tmp_path):
    # As in `quilt-fold demo | head -1`: the reader takes the first line and goes away.
    demo = subprocess.Popen([sys.executable, "-m", "quilt", "demo", *SMALL, "--no-image"],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = demo.stdout.readline()
    demo.stdout.close()
    _, stderr = demo.communicate(timeout=120)
    assert first.startswith(b"quilt demo")
    assert demo.returncode == 128 + signal.SIGPIPE
    assert stderr == b""


def test_output_into_a_missing_folder_fails_before_the_run(tmp_path):
    target = tmp_path / "no" / "such" / "folder" / "demo.png"
    done = run_quilt("demo", *SMALL, "--output", str(target), cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""  # nothing was computed or reported
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and str(target.parent) in lines[0], done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make, expected", [
    # A smooth ramp has no edges; blocks of 4 x 4 with their own levels step only on the edges.
    (lambda: np.add.outer(np.arange(16.0), np.arange(16.0))[None], lambda s: abs(s - 1) < 1e-9),
    (lambda: np.kron(np.arange(16.0).reshape(4, 4) % 3, np.ones((4, 4)))[None] + 0.01 *
     np.add.outer(np.arange(16.0), np.arange(16.0))[None], lambda s: s > 10),
], ids=["ramp", "blocks"])
def test_the_demo_seam_score_sees_steps_on_the_patch_edges(make, expected):
    from quilt._demo import seam_score
    assert expected(seam_score(make(), (4, 4)))


def test_the_demo_shows_overlap_and_a_window_hide_seams(tmp_path):
    done = run_quilt("demo", "--size", "128", "--patch", "16", "--stride", "4", "--no-image",
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    scores = {line.split()[0]: float(line.split("seams ")[1].split()[0])
              for line in done.stdout.splitlines() if "seams " in line}
    assert scores["tiles"] > scores["mean"] > scores["hann"], scores
