"""`python -m quilt demo`: a small synthetic image cut into patches and put back, run in a fresh
interpreter."""

import io
import math
import os
import re
import signal
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import quilt

SMALL = ["--size", "64", "--patch", "16", "--stride", "8"]


def run_quilt(*arguments, cwd, env=None):
    # The fresh interpreter imports the quilt these tests import, also when that is a source tree
    # named by a PYTHONPATH relative to a folder other than `cwd`.
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(quilt.__file__).resolve().parents[1]), *filter(None, [env.get("PYTHONPATH")])]
    )
    return subprocess.run(
        [sys.executable, "-m", "quilt", *arguments], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


def seam_scores(stdout):
    return {line.split()[0]: line.split("seams ")[1].split()[0] for line in stdout.splitlines() if "seams " in line}


def assert_report(stdout):
    text = stdout.lower()
    for word in ["error", "thread"]:
        assert word in text, stdout
    assert "time" in text or " ms" in text or "second" in text, stdout


def test_the_installed_command_is_quilt_fold(tmp_path):
    done = subprocess.run(
        [str(Path(sys.executable).parent / "quilt-fold"), "--version"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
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


@pytest.mark.parametrize(
    "arguments",
    [["demo", "--no-such-option"], ["demo", "--size", "big"], ["no-such-command"]],
    ids=["option", "value", "command"],
)
def test_bad_usage_exits_2(tmp_path, arguments):
    done = run_quilt(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr and done.stderr.strip()


def test_quilt_error_exits_1_with_one_line(tmp_path):
    done = run_quilt("demo", "--size", "16", "--patch", "32", "--stride", "8", "--no-image", cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    assert "32" in lines[0] and "16" in lines[0]


def test_a_closed_standard_output_ends_the_demo_quietly(tmp_path):
    # As in `quilt-fold demo | head -1`: the reader takes the first line and goes away.
    demo = subprocess.Popen(
        [sys.executable, "-m", "quilt", "demo", *SMALL, "--no-image"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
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


@pytest.mark.parametrize(
    "make, expected",
    [
        # A smooth ramp has no edges; blocks of 4 x 4 with their own levels step only on the edges.
        (lambda: np.add.outer(np.arange(16.0), np.arange(16.0))[None], lambda s: abs(s - 1) < 1e-9),
        (
            lambda: (
                np.kron(np.arange(16.0).reshape(4, 4) % 3, np.ones((4, 4)))[None]
                + 0.01 * np.add.outer(np.arange(16.0), np.arange(16.0))[None]
            ),
            lambda s: s > 10,
        ),
    ],
    ids=["ramp", "blocks"],
)
def test_the_demo_seam_score_sees_steps_on_the_patch_edges(make, expected):
    from quilt._demo import seam_score

    assert expected(seam_score(make(), (4, 4)))


def test_the_demo_shows_overlap_and_a_window_hide_seams(tmp_path):
    done = run_quilt("demo", "--size", "128", "--patch", "16", "--stride", "4", "--no-image", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    scores = {way: float(score) for way, score in seam_scores(done.stdout).items()}
    assert scores["tiles"] > scores["mean"] > scores["hann"], scores


@pytest.mark.parametrize(
    "geometry",
    [
        ["--size", "64", "--patch", "16", "--stride", "7"],  # a border no patch covers
        ["--size", "64", "--patch", "16", "--stride", "20"],  # gaps between the patches too
        ["--size", "80", "60", "--patch", "16", "--stride", "13", "5"],
    ],
    ids=["border", "gaps", "by axis"],
)
def test_seams_are_measured_where_patches_leave_pixels_uncovered(tmp_path, geometry):
    done = run_quilt("demo", *geometry, "--no-image", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    scores = seam_scores(done.stdout)
    assert sorted(scores) == ["hann", "mean", "tiles"], done.stdout
    assert all(math.isfinite(float(score)) for score in scores.values()), scores
    assert "nan" not in done.stdout.lower(), done.stdout


def test_the_seam_score_counts_only_steps_between_covered_pixels():
    from quilt._demo import seam_score

    blocks = np.kron(np.arange(16.0).reshape(4, 4) % 3, np.ones((4, 4)))[None]
    covered = np.zeros((16, 16), dtype=bool)
    covered[:14, :13] = True
    # What lies outside the covered pixels (the fill of a reconstruct) does not count.
    filled = blocks.copy()
    filled[:, ~covered] = np.nan
    expected = seam_score(blocks[:, :14, :13], (4, 4))
    assert seam_score(filled, (4, 4), covered) == pytest.approx(expected, rel=1e-12)
    assert seam_score(blocks, (4, 4), covered) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "settings, threads",
    [
        ({"QUILT_NUM_THREADS": "3"}, 3),
        ({"QUILT_NUM_THREADS": "1"}, 1),
        ({"QUILT_THREADS": "2"}, 2),
        ({"QUILT_NUM_THREADS": "many", "QUILT_THREADS": "2"}, 2),
        ({"QUILT_NUM_THREADS": "4", "QUILT_THREADS": "2"}, 4),
    ],
    ids=str,
)
def test_the_demo_reports_the_pools_thread_count(tmp_path, settings, threads):
    env = {name: value for name, value in os.environ.items() if name not in ("QUILT_NUM_THREADS", "QUILT_THREADS")}
    done = run_quilt("demo", *SMALL, "--no-image", cwd=tmp_path, env={**env, **settings})
    assert done.returncode == 0, done.stderr
    line = next(line for line in done.stdout.splitlines() if line.split()[:1] == ["threads"])
    assert line.split()[1] == str(threads), line


def test_the_demo_refuses_settings_past_the_available_memory(monkeypatch, capsys):
    from quilt import _cli, _demo

    made = []
    monkeypatch.setattr(_demo, "available_memory", lambda: 2**20)
    monkeypatch.setattr(_demo, "synthetic_image", lambda *arguments: made.append(arguments))
    monkeypatch.setattr(quilt, "coverage", lambda *arguments, **keywords: made.append(arguments))
    status = _cli.main(["demo", *SMALL, "--no-image"])
    captured = capsys.readouterr()
    assert status == 1 and made == [] and captured.out == ""  # nothing computed or reported
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and "available" in lines[0], captured.err
    needed = _demo.needed_bytes(_demo.DemoSettings(size=(64, 64), patch=(16, 16), stride=(8, 8)))
    assert f"{needed / 2**30:.1f} GiB" in lines[0], lines[0]


@pytest.mark.parametrize(
    "size, patch, stride, channels, dtype",
    [
        ((256, 256), (8, 8), (1, 1), 1, "f64"),  # patches many times the image
        ((128, 128), (8, 8), (2, 1), 3, "f32"),
        ((256, 256), (32, 32), (32, 32), 1, "f32"),  # patches as large as the image
        ((200, 150), (16, 16), (40, 40), 2, "f64"),  # gaps between them
    ],
)
def test_the_demos_memory_estimate_covers_what_it_allocates(tmp_path, size, patch, stride, channels, dtype):
    pytest.importorskip("PIL.Image")
    from quilt import _demo

    settings = _demo.DemoSettings(
        size=size, patch=patch, stride=stride, channels=channels, dtype=dtype, output=str(tmp_path / "demo.png")
    )
    tracemalloc.start()
    try:
        _demo.run_demo(settings, io.StringIO())
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak <= _demo.needed_bytes(settings), (peak, _demo.needed_bytes(settings))


def test_the_help_describes_the_picture_the_demo_writes(tmp_path):
    pytest.importorskip("PIL.Image")
    done = run_quilt("demo", *SMALL, "--output", str(tmp_path / "demo.png"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    picture = next(line for line in done.stdout.splitlines() if line.split()[:1] == ["picture"])
    panels = picture.split(": ", 1)[1]
    shown = run_quilt("demo", "--help", cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    help_text = " ".join(shown.stdout.split())
    assert panels in help_text, (panels, help_text)
    assert re.search(r"\bcoverage\b", help_text) is None, help_text  # the demo draws none
