"""Many calls at once: 16 Python threads call fold_add concurrently, mixing valid calls on buffers
of many sizes, calls that fail in the compute core (NativePanic), calls with bad arguments and
NativePanics raised back in through __index__. Every result is checked, every failure must be
reported on standard error exactly once, nothing may hang, and the pool must still serve
afterwards with the threads it started with.

The run happens in a fresh interpreter: the pool is created by the threads' concurrent first
calls, and a hang ends in a dump of every thread's stack (faulthandler) instead of a stuck suite.
"""

import collections
import re
import textwrap

import pytest

from conftest import run_python_json

PYTHON_THREADS = 16
CALLS_PER_THREAD = 250
HANG_TIMEOUT = 240  # seconds; a healthy run takes a few
REPORT = re.compile(
    r"\nthread '<unnamed>' \((?P<tid>\d+)\) panicked at "
    r"(?P<file>[^\n]*):(?P<line>\d+):(?P<column>\d+):\n(?P<message>[^\n]*)\n"
)

STRESS_SCRIPT = textwrap.dedent(r"""
    import collections, faulthandler, json, os, sys, threading, time
    import numpy as np

    from child_helpers import Index, tasks
    from conftest import reference_fold, same_bits, sentinel_array, untouched
    import _quilt_native

    # A hang prints every thread's stack and ends the process.
    faulthandler.dump_traceback_later(HANG_TIMEOUT, exit=True)
    fold_add = _quilt_native.fold_add
    # A resumed NativePanic is printed through sys.excepthook; that output would only be noise.
    sys.excepthook = lambda *exception: None
    NAMES = {np.float32: "f32", np.float64: "f64"}

    def grid(h, w, ph, pw, sh, sw):
        return ((h - ph) // sh + 1) * ((w - pw) // sw + 1)

    data = np.random.default_rng(2026)

    # Valid calls: from a single element (computed on the calling thread) to a few hundred rows.
    VALID = []
    for c, h, w, ph, pw, sh, sw, dtype, windowed in [
            (1, 1, 1, 1, 1, 1, 1, np.float64, False),
            (1, 1, 40, 1, 3, 1, 2, np.float32, True),
            (2, 7, 9, 3, 2, 2, 1, np.float64, True),
            (3, 16, 16, 4, 4, 2, 2, np.float32, False),
            (1, 64, 5, 2, 1, 1, 1, np.float64, False),
            (4, 33, 29, 5, 4, 2, 3, np.float32, True),
            (2, 120, 96, 8, 8, 4, 4, np.float64, True),
            (3, 200, 180, 6, 5, 3, 2, np.float32, False),
            (1, 300, 64, 3, 3, 1, 1, np.float64, False),
            (2, 0, 5, 0, 2, 1, 1, np.float64, False),
            (0, 6, 6, 2, 2, 1, 1, np.float32, True)]:
        patches = data.standard_normal((grid(h, w, ph, pw, sh, sw), c, ph, pw)).astype(dtype)
        window = data.standard_normal((ph, pw)).astype(dtype) if windowed else None
        VALID.append((patches, window, (c, h, w, ph, pw, sh, sw),
                      reference_fold(patches, h, w, (sh, sw), window)))

    # Core failures: the last patch is missing. With one channel and one-row patches exactly one
    # row needs it (so exactly one failure report per call); its first term that needs the
    # missing patch has index l * pw, at the column where the last patch starts.
    FAILING = []
    for h, w, pw, sh, sw, dtype in [(1, 1, 1, 1, 1, np.float64), (1, 30, 4, 1, 2, np.float32),
                                    (9, 12, 3, 2, 3, np.float64), (150, 40, 2, 1, 1, np.float32),
                                    (301, 77, 5, 3, 4, np.float64)]:
        full = data.standard_normal((grid(h, w, 1, pw, sh, sw), 1, 1, pw)).astype(dtype)
        l = len(full) - 1
        failing_row = (h - 1) // sh * sh
        message = f"index out of bounds: the len is {l * pw} but the index is {l * pw}"
        FAILING.append((full[:l], (1, h, w, 1, pw, sh, sw), failing_row, message,
                        reference_fold(full, h, w, (sh, sw))))

    def run(patches, out, geometry, window):
        c, h, w, ph, pw, sh, sw = geometry
        fold_add(patches.ctypes.data, out.ctypes.data, len(patches), c, ph, pw, h, w, sh, sw,
                 None if window is None else window.ctypes.data, NAMES[patches.dtype.type])

    def outcome(call):
        try:
            call()
        except BaseException as error:
            return error
        return None

    def valid(rng, problems):
        patches, window, geometry, expected = VALID[rng.integers(len(VALID))]
        out = sentinel_array(expected.shape, patches.dtype)
        error = outcome(lambda: run(patches, out, geometry, window))
        if error is not None or not same_bits(out, expected):
            problems.append(("valid", geometry, repr(error)))

    def core_failure(rng, problems):
        patches, geometry, failing_row, message, expected = FAILING[rng.integers(len(FAILING))]
        out = sentinel_array(expected.shape, patches.dtype)
        error = outcome(lambda: run(patches, out, geometry, None))
        if (type(error).__name__ != "NativePanic" or str(error) != message
                or not same_bits(out[0, :failing_row], expected[0, :failing_row])):
            problems.append(("core failure", geometry, repr(error)))
        return message

    SMALL = VALID[2]

    def bad_arguments(rng, problems):
        patches, window, geometry, expected = SMALL
        c, h, w, ph, pw, sh, sw = geometry
        out = sentinel_array(expected.shape, patches.dtype)
        P, O, K, l = patches.ctypes.data, out.ctypes.data, window.ctypes.data, len(patches)
        key_error = KeyError("from __index__")
        cases = [
            (lambda: fold_add(P, O), TypeError,
             "fold_add() missing 10 required positional arguments: 'l', 'c', 'ph', 'pw', 'h', "
             "'w', 'sh', 'sw', 'kernel_ptr', and 'dtype'"),
            (lambda: fold_add(P, O, l, c, ph, pw, h, w, sh, sw, K, "f64", dtype="f64"), TypeError,
             "fold_add() got multiple values for argument 'dtype'"),
            (lambda: fold_add(P, O, l, c, ph, pw, h, w, sh, sw, kernel=K, dtype="f64"), TypeError,
             "fold_add() got an unexpected keyword argument 'kernel'"),
            (lambda: fold_add(P, O, l, c, ph, 1.5, h, w, sh, sw, K, "f64"), TypeError,
             "argument 'pw': 'float' object cannot be interpreted as an integer"),
            (lambda: fold_add(P, O, l, c, ph, pw, h, w, sh, sw, K, b"f64"), TypeError,
             "argument 'dtype': 'bytes' object cannot be converted to 'str'"),
            (lambda: fold_add(P, O, -l, c, ph, pw, h, w, sh, sw, K, "f64"), OverflowError, None),
            (lambda: fold_add(P, O, 2**32, 2**32, ph, pw, h, w, sh, sw, K, "f64"), ValueError,
             "patches size overflow"),
            (lambda: fold_add(P, O, l, c, ph, pw, h, w, sh, sw, K, "f6\n4"), ValueError,
             'dtype must be "f32" or "f64", got "f6\\n4"'),
            (lambda: fold_add(P, O, l, c, ph, pw, Index(error=key_error), w, sh, sw, K, "f64"),
             KeyError, "'from __index__'"),
        ]
        call, kind, message = cases[rng.integers(len(cases))]
        error = outcome(call)
        if (type(error) is not kind or (message is not None and str(error) != message)
                or (kind is KeyError and error is not key_error) or not untouched(out)):
            problems.append(("bad arguments", message, repr(error)))

    def resumed_panic(rng, problems, panic):
        patches, window, geometry, expected = SMALL
        c, h, w, ph, pw, sh, sw = geometry
        out = sentinel_array(expected.shape, patches.dtype)
        error = outcome(lambda: fold_add(patches.ctypes.data, out.ctypes.data,
                                         Index(error=panic), c, ph, pw, h, w, sh, sw, None,
                                         "f64"))
        if (type(error) is not type(panic) or error is panic or str(error) != str(panic)
                or not untouched(out)):
            problems.append(("resumed panic", str(panic), repr(error)))

    KINDS = ["valid", "core failure", "bad arguments", "resumed panic"]
    start = threading.Barrier(THREADS)
    results = []

    def worker(seed):
        rng = np.random.default_rng(seed)
        problems, counts, messages = [], collections.Counter(), collections.Counter()
        start.wait()
        # Each thread's first call fails in the core (all of them at once create the pool); its
        # NativePanic is what the thread raises back in later.
        patches, geometry, _, message, expected = FAILING[0]
        panic = outcome(lambda: run(patches, np.empty(expected.shape), geometry, None))
        messages[message] += 1
        counts["core failure"] += 1
        for _ in range(CALLS):
            kind = KINDS[rng.choice(4, p=[0.5, 0.2, 0.2, 0.1])]
            if kind == "valid":
                valid(rng, problems)
            elif kind == "core failure":
                messages[core_failure(rng, problems)] += 1
            elif kind == "bad arguments":
                bad_arguments(rng, problems)
            else:
                resumed_panic(rng, problems, panic)
            counts[kind] += 1
        results.append((problems, counts, messages))

    before = tasks()
    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Before 3.13, join() returns once the thread's Python state is gone, which can be a moment
    # before its system thread has left /proc/self/task; those are waited for, never the pool's.
    for thread in threads:
        while os.path.exists(f"/proc/self/task/{thread.native_id}"):
            time.sleep(0.001)
    pool_threads = tasks() - before

    # The pool still serves: the largest valid case once more, on the same threads.
    patches, window, geometry, expected = VALID[7]
    out = sentinel_array(expected.shape, patches.dtype)
    run(patches, out, geometry, window)
    afterwards = {"correct": bool(same_bits(out, expected)), "threads": tasks() - before}

    problems = [problem for result in results for problem in result[0]]
    counts = sum((result[1] for result in results), collections.Counter())
    messages = sum((result[2] for result in results), collections.Counter())
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps({"problems": problems[:20], "problem_count": len(problems),
                      "counts": counts, "messages": messages, "pool_threads": pool_threads,
                      "afterwards": afterwards}))
""")


@pytest.mark.parametrize("pool_threads", [1, 4])
def test_many_threads_many_calls(pool_threads, tmp_path):
    stderr_path = tmp_path / "stderr"
    prelude = f"THREADS = {PYTHON_THREADS}\nCALLS = {CALLS_PER_THREAD}\nHANG_TIMEOUT = {HANG_TIMEOUT}\n"
    result, _ = run_python_json(
        prelude + STRESS_SCRIPT,
        {"QUILT_NUM_THREADS": str(pool_threads)},
        timeout=HANG_TIMEOUT + 60,
        unset=("QUILT_THREADS",),
        helpers=True,
        stderr_path=stderr_path,
    )
    errors = stderr_path.read_text()
    counts = result["counts"]
    print(f"pool of {pool_threads}: {sum(counts.values())} calls from {PYTHON_THREADS} threads:", dict(counts))

    assert result["problem_count"] == 0, result["problems"]
    assert sum(counts.values()) == PYTHON_THREADS * (CALLS_PER_THREAD + 1)
    assert all(counts[kind] > 0 for kind in ("valid", "core failure", "bad arguments", "resumed panic")), counts
    assert result["pool_threads"] == pool_threads
    assert result["afterwards"] == {"correct": True, "threads": pool_threads}

    # Every failure in the core was reported once, by one whole report; a resumed NativePanic
    # announces itself and adds no report.
    reported = collections.Counter(match["message"] for match in REPORT.finditer(errors))
    assert reported == collections.Counter(result["messages"])
    assert errors.count("--- NativePanic fetched from Python") == counts["resumed panic"]
