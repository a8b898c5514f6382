"""Internal failures: the NativePanic exception, the failure reports on standard error, and
NativePanic raised back into the module from Python code.

Whatever concerns standard error or once-per-process state (the backtrace note, the pool) runs in
a fresh interpreter; the properties of the exception itself are checked in this process.
"""

import re
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _quilt_native
from conftest import fold_add_arrays, random_patches, reference_fold, run_python_json

REPOSITORY = Path(__file__).resolve().parents[3]

BACKTRACE_NOTE = "note: set QUILT_BACKTRACE=1 in the environment to print a stack backtrace after each failure report"
RESUMING = "--- NativePanic fetched from Python: resuming the native failure ---"
STACK_TRACE_BELOW = "Python stack trace below:"
NATIVE_PANIC_DOC = (
    "\nThe exception raised when native code called from Python fails.\n\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n"
)

REPORT = re.compile(
    r"\nthread '<unnamed>' \((?P<tid>\d+)\) panicked at "
    r"(?P<file>[^\n]*):(?P<line>\d+):(?P<column>\d+):\n(?P<message>[^\n]*)\n"
)

# Geometries whose call ends in an internal failure, the failure's message, and which thread
# raises it: the calling thread for the checks before the dispatch and for a single-row output,
# a pool thread for a row of a larger output.
FAILURES = [
    pytest.param(
        dict(l=1, c=1, ph=1, pw=1, h=1, w=1, sh=0, sw=1),
        "attempt to divide by zero",
        "caller",
        id="zero-vertical-stride",
    ),
    pytest.param(
        dict(l=1, c=1, ph=1, pw=1, h=1, w=1, sh=1, sw=0),
        "attempt to divide by zero",
        "caller",
        id="zero-horizontal-stride",
    ),
    pytest.param(
        dict(l=1, c=2, ph=1, pw=1, h=3, w=0, sh=1, sw=1), "chunk_size must not be zero", "caller", id="zero-width"
    ),
    pytest.param(
        dict(l=0, c=1, ph=1, pw=1, h=1, w=1, sh=1, sw=1),
        "index out of bounds: the len is 0 but the index is 0",
        "caller",
        id="missing-patch-single-row",
    ),
    # Three rows of one element; only the last needs patch 2, which is missing.
    pytest.param(
        dict(l=2, c=1, ph=1, pw=1, h=3, w=1, sh=1, sw=1),
        "index out of bounds: the len is 2 but the index is 2",
        "worker",
        id="missing-patch-worker-row",
    ),
]

# Subprocess side: buffers from the array module (no NumPy, whose import may start threads).
PRELUDE = textwrap.dedent(r"""
    import array, io, json, os, sys, threading
    import _quilt_native

    def run(l, c, ph, pw, h, w, sh, sw, dtype="f64"):
        code = "d" if dtype == "f64" else "f"
        patches = array.array(code, [1.0]) * max(l * c * ph * pw, 1)
        out = array.array(code, [0.0]) * max(c * h * w, 1)
        _quilt_native.fold_add(patches.buffer_info()[0], out.buffer_info()[0], l, c, ph, pw, h, w,
                               sh, sw, None, dtype)

    def failure_of(geometry):
        try:
            run(**geometry)
        except BaseException as error:
            return error
        raise AssertionError(f"no failure for {geometry}")

    def tasks():
        return sorted(int(name) for name in os.listdir("/proc/self/task"))
""")


def run_script(body, env=None):
    return run_python_json(PRELUDE + textwrap.dedent(body), env, timeout=60)


def reports_of(stderr):
    """The failure reports in `stderr`, each with the text that follows it up to the next one.
    Fails unless the text consists of reports and what follows them."""
    found = list(REPORT.finditer(stderr))
    assert found and found[0].start() == 0, stderr
    ends = [match.start() for match in found[1:]] + [len(stderr)]
    return [(match, stderr[match.end() : end]) for match, end in zip(found, ends)]


def assert_location_in_sources(report, tree):
    path = report["file"]
    assert path.startswith(tree), path
    source = REPOSITORY / path
    assert source.is_file(), path
    assert 1 <= int(report["line"]) <= len(source.read_text().splitlines())
    assert int(report["column"]) >= 1


def call(geometry, **overrides):
    """Calls fold_add on scratch buffers that fit the geometry."""
    geometry = {**geometry, **overrides}
    l, c, ph, pw, h, w = (geometry[name] for name in ("l", "c", "ph", "pw", "h", "w"))
    patches = np.ones(max(l * c * ph * pw, 1))
    out = np.zeros(max(c * h * w, 1))
    _quilt_native.fold_add(
        patches.ctypes.data, out.ctypes.data, l, c, ph, pw, h, w, geometry["sh"], geometry["sw"], None, "f64"
    )


def caught(geometry):
    try:
        call(geometry)
    except BaseException as error:
        return error
    pytest.fail(f"no failure for {geometry}")


class RaisingIndex:
    """An integer argument whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def call_with_raising_length(error):
    _quilt_native.fold_add(0, 0, RaisingIndex(error), 1, 1, 1, 1, 1, 1, 1, None, "f64")


@pytest.fixture(scope="module")
def native_panic():
    return type(caught(dict(l=1, c=1, ph=1, pw=1, h=1, w=1, sh=0, sw=1)))


# ---- the exception --------------------------------------------------------------------------


@pytest.mark.parametrize("geometry, message, thread", FAILURES)
def test_internal_failure_raises_native_panic(geometry, message, thread, rng):
    def guarded_by_exception_handler():
        try:
            call(geometry)
        except Exception as error:  # must not catch it
            return error
        return None

    with pytest.raises(BaseException) as info:
        guarded_by_exception_handler()
    error = info.value
    assert type(error).__name__ == "NativePanic"
    assert not isinstance(error, Exception)
    assert str(error) == message
    assert error.args == (message,)

    # The module keeps no failure state: the next valid call computes normally.
    patches = random_patches(rng, (12, 2, 3, 2), np.float64)
    out = np.full((2, 5, 7), np.nan)
    fold_add_arrays(patches, out, (1, 2))
    np.testing.assert_array_equal(out, reference_fold(patches, 5, 7, (1, 2)))


def test_native_panic_type(native_panic):
    second = type(caught(dict(l=0, c=1, ph=1, pw=1, h=2, w=2, sh=1, sw=1)))
    assert second is native_panic
    assert native_panic.__name__ == "NativePanic"
    assert native_panic.__qualname__ == "NativePanic"
    assert native_panic.__module__ == "_quilt_runtime"
    assert native_panic.__bases__ == (BaseException,)
    assert native_panic.__doc__ == NATIVE_PANIC_DOC
    assert native_panic not in vars(_quilt_native).values()


def test_lowest_failing_row_wins():
    # 64 rows of 8 elements per channel, one patch per element and only the first 100 patches:
    # every row from row 12 of each channel on fails, in many pieces on several pool threads;
    # the call always reports row 12 of channel 0, and the rows before it are complete.
    results, stderr = run_script(
        r"""
        import numpy as np
        c, h, w, l = 4, 64, 8, 100
        patches = np.random.default_rng(7).uniform(1, 2, (l, c, 1, 1))
        expected = patches[:12 * w, :, 0, 0].reshape(12, w, c).transpose(2, 0, 1)
        messages, complete = [], []
        for _ in range(20):
            out = np.full((c, h, w), np.nan)
            try:
                _quilt_native.fold_add(patches.ctypes.data, out.ctypes.data, l, c, 1, 1, h, w,
                                       1, 1, None, "f64")
            except BaseException as error:
                messages.append(str(error))
            complete.append(bool(np.array_equal(out[0, :12], expected[0]))
                            and bool(np.array_equal(out[0, 12, :4], patches[96:100, 0, 0, 0])))
        print(json.dumps({"messages": messages, "complete": complete,
                          "main": threading.get_native_id(), "tasks": tasks()}))
    """,
        env={"QUILT_NUM_THREADS": "4"},
    )
    assert results["messages"] == ["index out of bounds: the len is 400 but the index is 400"] * 20
    assert all(results["complete"])
    workers = set(results["tasks"]) - {results["main"]}
    reported_by = {int(report["tid"]) for report, _ in reports_of(stderr)}
    assert reported_by and reported_by <= workers


# ---- failure reports ------------------------------------------------------------------------


@pytest.mark.parametrize("geometry, message, thread", FAILURES)
def test_failure_report(geometry, message, thread):
    results, stderr = run_script(f"""
        before = tasks()
        sys.stderr = io.StringIO()  # the report goes to file descriptor 2 itself
        error = failure_of({geometry!r})
        written_to_sys_stderr, sys.stderr = sys.stderr.getvalue(), sys.__stderr__
        print(json.dumps({{"type": type(error).__name__, "message": str(error),
                          "sys_stderr": written_to_sys_stderr, "main": threading.get_native_id(),
                          "before": before, "after": tasks()}}))
    """)
    assert (results["type"], results["message"]) == ("NativePanic", message)
    assert results["sys_stderr"] == ""
    # One report, the re-raise on the calling thread adds none; the note follows the first.
    [(report, after_report)] = reports_of(stderr)
    assert report["message"] == message
    assert after_report == BACKTRACE_NOTE + "\n"
    assert_location_in_sources(report, "src/kernel/")
    tid = int(report["tid"])
    if thread == "caller":
        assert tid == results["main"]
    else:
        pool_threads = set(results["after"]) - set(results["before"])
        assert tid in pool_threads and tid != results["main"]


SEQUENCE_OF_FAILURES = r"""
    messages = [str(failure_of(geometry)) for geometry in (
        dict(l=1, c=1, ph=1, pw=1, h=1, w=1, sh=0, sw=1),
        dict(l=1, c=1, ph=1, pw=1, h=1, w=0, sh=1, sw=1),
        dict(l=2, c=1, ph=1, pw=1, h=3, w=1, sh=1, sw=1),
    )]
    print(json.dumps(messages))
"""
SEQUENCE_MESSAGES = [
    "attempt to divide by zero",
    "chunk_size must not be zero",
    "index out of bounds: the len is 2 but the index is 2",
]


@pytest.mark.parametrize("env", [{}, {"QUILT_BACKTRACE": "0"}], ids=["unset", "zero"])
def test_backtrace_note_follows_only_the_first_report(env):
    messages, stderr = run_script(SEQUENCE_OF_FAILURES, env=env)
    assert messages == SEQUENCE_MESSAGES
    reports = reports_of(stderr)
    assert [report["message"] for report, _ in reports] == SEQUENCE_MESSAGES
    assert [after for _, after in reports] == [BACKTRACE_NOTE + "\n", "", ""]


def test_backtrace_after_every_report_when_enabled():
    messages, stderr = run_script(SEQUENCE_OF_FAILURES, env={"QUILT_BACKTRACE": "1"})
    assert messages == SEQUENCE_MESSAGES
    reports = reports_of(stderr)
    assert [report["message"] for report, _ in reports] == SEQUENCE_MESSAGES
    assert BACKTRACE_NOTE not in stderr
    for _, after in reports:
        lines = after.splitlines()
        assert lines[0] == "stack backtrace:" and len(lines) > 1, after


# ---- NativePanic raised back into the module ----------------------------------------------


def test_fetched_native_panic_resumes_the_failure():
    results, stderr = run_script(r"""
        first = failure_of(dict(l=1, c=1, ph=1, pw=1, h=1, w=1, sh=0, sw=1))

        class Reraising:
            def __index__(self):
                raise first

        try:
            _quilt_native.fold_add(0, 0, Reraising(), 1, 1, 1, 1, 1, 1, 1, None, "f64")
        except BaseException as error:
            second = error
        print(json.dumps({"same_type": type(second) is type(first), "same_object": second is first,
                          "message": str(second), "args": list(second.args),
                          "recorded_in_sys": [name for name in ("last_exc", "last_value")
                                              if hasattr(sys, name)]}))
    """)
    assert results == {
        "same_type": True,
        "same_object": False,
        "message": "attempt to divide by zero",
        "args": ["attempt to divide by zero"],
        "recorded_in_sys": [],
    }
    # The first failure's report and note, then the announcement and the interpreter's rendering
    # of the fetched exception; no second report.
    [(report, after_report)] = reports_of(stderr)
    assert report["message"] == "attempt to divide by zero"
    note, *lines = after_report.splitlines()
    assert note == BACKTRACE_NOTE
    assert lines[:3] == [RESUMING, STACK_TRACE_BELOW, "Traceback (most recent call last):"]
    assert lines[-1] == "_quilt_runtime.NativePanic: attempt to divide by zero"
    assert any("in __index__" in line for line in lines)
    assert lines.count(RESUMING) == 1 and lines.count(STACK_TRACE_BELOW) == 1


def test_fetched_subclass_of_native_panic_passes_through(native_panic, capfd):
    class Derived(native_panic):
        pass

    raised = Derived("raised by Python code")
    capfd.readouterr()
    with pytest.raises(Derived) as info:
        call_with_raising_length(raised)
    assert info.value is raised
    stderr = capfd.readouterr().err
    assert "panicked at" not in stderr and RESUMING not in stderr


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "argument, expected",
    [
        (Unprintable(), re.escape("Unwrapped panic from Python code")),
        ("lone \udc80 surrogate", "lone \ufffd+ surrogate"),
    ],
    ids=["str-fails", "lone-surrogate"],
)
def test_message_of_fetched_native_panic(native_panic, argument, expected):
    with pytest.raises(native_panic) as info:
        call_with_raising_length(native_panic(argument))
    message = str(info.value)
    assert re.fullmatch(expected, message), ascii(message)
    assert info.value.args == (message,)
