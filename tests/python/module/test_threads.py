"""fold_add and threads: the interpreter lock is released while the core computes, concurrent
calls from Python threads, and the worker pool as Python sees it (its environment settings, when
it is created, and a pool that cannot be created).

Pool behaviour is per process, so those cases run in fresh interpreters and count the process's
threads in /proc/self/task.
"""

import hashlib
import os
import re
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _quilt_native
from conftest import DTYPE_NAMES, address, bits, random_patches, reference_fold, run_python_json

NOT_INITIALIZED = "The global thread pool has not been initialized."
ALREADY_FAILED = (
    "The global thread pool has not been initialized.: the global thread pool was "
    "already initialized in this process, and that attempt failed: "
)
POOL_SETTINGS = ("QUILT_NUM_THREADS", "QUILT_THREADS", "QUILT_MIN_STACK")
REPORT = re.compile(
    r"\nthread '<unnamed>' \((?P<tid>\d+)\) panicked at "
    r"(?P<file>[^\n]*):(?P<line>\d+):(?P<column>\d+):\n(?P<message>[^\n]*)\n"
)


# ---- the interpreter lock -------------------------------------------------------------------


def test_other_threads_run_during_a_long_call():
    c, h, w, ph, pw, sh, sw = 2, 768, 768, 2, 2, 1, 1
    l = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
    patches = np.ones((l, c, ph, pw), dtype=np.float32)
    out = np.empty((c, h, w), dtype=np.float32)

    counter = 0
    stop = threading.Event()

    def count():
        nonlocal counter
        while not stop.is_set():
            counter += 1
            time.sleep(0.0002)  # gives the interpreter lock back between increments

    class WindowAddress:
        """kernel_ptr 0 (no window), recording the counter when the call converts it: the last
        Python code that runs before the module could release the lock."""

        def __index__(self):
            seen.append(counter)
            return 0

    # With a huge switch interval the interpreter never takes the lock from this thread, so the
    # counter can only move while this thread has given the lock up itself: inside fold_add.
    previous_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    counting = threading.Thread(target=count)
    progressed = False
    try:
        counting.start()
        for _ in range(20):
            seen = []
            _quilt_native.fold_add(address(patches), address(out), l, c, ph, pw, h, w, sh, sw, WindowAddress(), "f32")
            after = counter
            if after > seen[0]:
                progressed = True
                break
    finally:
        sys.setswitchinterval(previous_interval)
        stop.set()
        counting.join()
    assert progressed


# ---- concurrent calls -----------------------------------------------------------------------


def test_concurrent_calls_from_python_threads(rng):
    cases = []
    for index in range(8):
        dtype = (np.float32, np.float64)[index % 2]
        c, h, w, ph, pw, sh, sw = 1 + index % 3, 30 + 3 * index, 41 - 2 * index, 5, 4, 2, 3
        grid = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
        patches = random_patches(rng, (grid, c, ph, pw), dtype)
        window = random_patches(rng, (ph, pw), dtype) if index % 4 >= 2 else None
        expected = reference_fold(patches, h, w, (sh, sw), window)
        cases.append((patches, window, (h, w), (sh, sw), expected))

    start = threading.Barrier(len(cases))
    mismatches = []

    def work(patches, window, shape, stride, expected):
        l, c, ph, pw = patches.shape
        start.wait(timeout=30)
        for repeat in range(10):
            out = np.full((c, *shape), np.nan, dtype=patches.dtype)
            _quilt_native.fold_add(
                address(patches),
                address(out),
                l,
                c,
                ph,
                pw,
                *shape,
                *stride,
                address(window),
                DTYPE_NAMES[patches.dtype],
            )
            if not np.array_equal(bits(out), bits(expected)):
                mismatches.append((patches.shape, repeat))

    threads = [threading.Thread(target=work, args=case) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert mismatches == []


# ---- the pool seen from a fresh process ---------------------------------------------------------

# Subprocess side: buffers from the array module (NumPy's import may start threads of its own).
PRELUDE = textwrap.dedent(r'''
    import array, json, os, sys, threading
    from child_helpers import outcome, tasks

    before_import = tasks()
    import _quilt_native
    after_import = tasks()

    def run(l=None, c=1, ph=1, pw=1, h=1, w=1, sh=1, sw=1, dtype="f64"):
        """A call on scratch buffers; by default one patch per output element."""
        code = "d" if dtype == "f64" else "f"
        l = h * w if l is None else l
        patches_length, out_length = l * c * ph * pw, c * h * w
        patches = array.array(code, [1.0]) * (patches_length if 0 < patches_length < 2**20 else 1)
        out = array.array(code, [0.0]) * (out_length if 0 < out_length < 2**20 else 1)
        _quilt_native.fold_add(patches.buffer_info()[0], out.buffer_info()[0], l, c, ph, pw, h, w,
                               sh, sw, None, dtype)

    # Calls that end before the dispatch, and how they end.
    EARLY_FAILURES = {
        "binding": lambda: _quilt_native.fold_add(0, 0),
        "conversion": lambda: run(l=-1),
        "size": lambda: run(l=2**32, c=2**32),
        "dtype": lambda: run(dtype="f16"),
        "zero vertical stride": lambda: run(sh=0),
        "zero horizontal stride": lambda: run(sw=0),
        "zero width": lambda: run(w=0),
    }
''')


def run_script(body, settings):
    return run_python_json(PRELUDE + textwrap.dedent(body), settings, timeout=60, unset=POOL_SETTINGS, helpers=True)


COUNT_POOL_THREADS = r"""
    run()
    print(json.dumps({"import": after_import - before_import, "pool": tasks() - after_import,
                      "reported": _quilt_native._thread_count()}))
"""


def pool_thread_count(settings):
    """The threads the pool started under `settings`; the module reports the same number."""
    counts, _ = run_script(COUNT_POOL_THREADS, settings)
    assert counts["import"] == 0
    assert counts["reported"] == counts["pool"]
    return counts["pool"]


@pytest.fixture(scope="module")
def default_count():
    count = pool_thread_count({})
    assert 1 <= count <= len(os.sched_getaffinity(0))
    return count


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"QUILT_NUM_THREADS": "3"}, 3),
        ({"QUILT_THREADS": "5"}, 5),
        ({"QUILT_NUM_THREADS": "2", "QUILT_THREADS": "5"}, 2),
        ({"QUILT_NUM_THREADS": "", "QUILT_THREADS": "4"}, 4),
        ({"QUILT_NUM_THREADS": " 2", "QUILT_THREADS": "3"}, 3),
        ({"QUILT_NUM_THREADS": "-2", "QUILT_THREADS": "3"}, 3),
        ({"QUILT_NUM_THREADS": "two", "QUILT_THREADS": "3"}, 3),
        ({"QUILT_NUM_THREADS": "1"}, 1),
    ],
    ids=lambda value: (
        ",".join(f"{name}={setting!r}" for name, setting in value.items())
        if isinstance(value, dict)
        else f"gives-{value}"
    ),
)
def test_thread_count_settings(settings, expected):
    assert pool_thread_count(settings) == expected


@pytest.mark.parametrize(
    "settings",
    [
        {"QUILT_NUM_THREADS": "0", "QUILT_THREADS": "{other}"},
        {"QUILT_THREADS": "0"},
        {"QUILT_THREADS": "many"},
    ],
    ids=["first-zero-overrides-second", "second-zero", "second-malformed"],
)
def test_thread_count_settings_selecting_the_default(settings, default_count):
    # A count different from the default, so that using the second setting would show.
    settings = {name: value.format(other=default_count + 1) for name, value in settings.items()}
    assert pool_thread_count(settings) == default_count


@pytest.mark.parametrize(
    "first_dispatch",
    ["run(c=0)", "run(h=0)", "run()", "run(c=2, h=3, w=4)"],
    ids=["no-channels", "no-lines", "single-row", "several-rows"],
)
def test_pool_created_by_the_first_call_reaching_the_dispatch(first_dispatch):
    results, _ = run_script(
        f"""
        early = {{}}
        for kind, call in EARLY_FAILURES.items():
            error = outcome(call)
            early[kind] = [error[0], tasks() - after_import]
        {first_dispatch}
        created = tasks() - after_import
        run(c=3, h=5, w=2, dtype="f32")
        print(json.dumps({{"import": after_import - before_import, "early": early,
                          "created": created, "later": tasks() - after_import}}))
    """,
        {"QUILT_NUM_THREADS": "3"},
    )
    assert results["import"] == 0
    assert results["early"] == {
        "binding": ["TypeError", 0],
        "conversion": ["OverflowError", 0],
        "size": ["ValueError", 0],
        "dtype": ["ValueError", 0],
        "zero vertical stride": ["NativePanic", 0],
        "zero horizontal stride": ["NativePanic", 0],
        "zero width": ["NativePanic", 0],
    }
    assert results["created"] == 3
    assert results["later"] == 3  # created once, reused


def test_pool_that_cannot_be_created():
    # A stack far beyond the address space: no pool thread can start.
    results, stderr = run_script(
        r"""
        first = outcome(run)
        second = outcome(lambda: run(c=2, h=2, w=2, dtype="f32"))
        third = outcome(lambda: run(c=0))
        early = {kind: outcome(call) for kind, call in EARLY_FAILURES.items()}
        print(json.dumps({"first": first, "second": second, "third": third, "early": early,
                          "threads": tasks() - after_import}))
    """,
        {"QUILT_NUM_THREADS": "2", "QUILT_MIN_STACK": str(2**50)},
    )
    kind, first = results["first"]
    assert kind == "NativePanic"
    assert first.startswith(NOT_INITIALIZED + ": ") and first != NOT_INITIALIZED + ": "
    cause = first[len(NOT_INITIALIZED + ": ") :]
    assert results["second"] == ["NativePanic", ALREADY_FAILED + cause]
    assert results["third"] == results["second"]
    early = results["early"]
    assert [early[kind][0] for kind in ("binding", "conversion", "size", "dtype")] == [
        "TypeError",
        "OverflowError",
        "ValueError",
        "ValueError",
    ]
    assert early["zero vertical stride"] == ["NativePanic", "attempt to divide by zero"]
    assert early["zero horizontal stride"] == ["NativePanic", "attempt to divide by zero"]
    assert early["zero width"] == ["NativePanic", "chunk_size must not be zero"]
    assert results["threads"] == 0
    # Each failed creation is reported from the pool's own sources, not from the compute core.
    pool_reports = [match for match in REPORT.finditer(stderr) if match["message"].startswith(NOT_INITIALIZED)]
    assert [match["message"] for match in pool_reports] == [first, results["second"][1], results["third"][1]]
    assert all(
        match["file"].startswith("src/") and not match["file"].startswith("src/kernel/") for match in pool_reports
    )


def test_result_bits_independent_of_thread_count():
    geometry = dict(c=3, h=37, w=41, ph=5, pw=6, sh=2, sw=3)
    digests = {}
    script = r"""
        import hashlib
        import numpy as np
        c, h, w, ph, pw, sh, sw = {c}, {h}, {w}, {ph}, {pw}, {sh}, {sw}
        l = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
        digests = {{}}
        for dtype, name in ((np.float32, "f32"), (np.float64, "f64")):
            data = np.random.default_rng(11)
            patches = data.standard_normal((l, c, ph, pw)).astype(dtype)
            window = data.standard_normal((ph, pw)).astype(dtype)
            out = np.full((c, h, w), np.nan, dtype=dtype)
            _quilt_native.fold_add(patches.ctypes.data, out.ctypes.data, l, c, ph, pw, h, w, sh,
                                   sw, window.ctypes.data, name)
            digests[name] = hashlib.sha256(out.tobytes()).hexdigest()
        print(json.dumps(digests))
    """.format(**geometry)
    for threads in ("1", "2", "8"):
        digests[threads], _ = run_script(script, {"QUILT_NUM_THREADS": threads})

    c, h, w, ph, pw, sh, sw = geometry.values()
    l = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
    expected = {}
    for dtype, name in ((np.float32, "f32"), (np.float64, "f64")):
        data = np.random.default_rng(11)
        patches = data.standard_normal((l, c, ph, pw)).astype(dtype)
        window = data.standard_normal((ph, pw)).astype(dtype)
        reference = reference_fold(patches, h, w, (sh, sw), window)
        expected[name] = hashlib.sha256(reference.tobytes()).hexdigest()
    assert digests == {"1": expected, "2": expected, "8": expected}
