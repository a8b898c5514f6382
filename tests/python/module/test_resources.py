"""fold_add holds no references and no memory beyond a call: the reference counts of its argument
objects are unchanged after a call that succeeds and after every kind of failure, memory stays
flat over many failing calls, and threads, resident memory and file descriptors stay flat over
10^5 calls of each kind (the figures are printed)."""

import os
import textwrap

import numpy as np
import pytest

import _quilt_native
import conftest
from conftest import Index, address, reference_counts, run_python_json, tracked_objects

fold_add = _quilt_native.fold_add

PARAMETER_NAMES = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype")


class Int(int):
    """An int subclass: every instance is a distinct object, even for small values."""


def fresh_int(value):
    """A new int object (not one of the interpreter's cached small ints, not a code constant)."""
    return int(str(value))


def fresh_str(*parts):
    return "".join(parts)


# One valid call on a 300 x 300 image, one patch per element, a 1 x 1 window. Every argument is
# an object of its own, so its reference count shows what the call did with it.
H = W = 300


@pytest.fixture
def buffers():
    patches = np.ones((H * W, 1, 1, 1))
    out = np.empty((1, H, W))
    window = np.full((1, 1), 2.0)
    return patches, out, window


def valid_arguments(buffers):
    patches, out, window = buffers
    return [
        fresh_int(address(patches)),
        fresh_int(address(out)),
        fresh_int(H * W),
        Int(1),
        Index(1),
        Int(1),
        Index(fresh_int(H)),
        fresh_int(W),
        Index(1),
        Int(1),
        fresh_int(address(window)),
        fresh_str("f", "64"),
    ]


def native_panic_from_python():
    """A NativePanic taken from an earlier failure, to be raised back into the module."""
    try:
        fold_add(0, 0, 1, 1, 1, 1, 1, 1, 0, 1, None, "f64")
    except BaseException as error:
        return error
    pytest.fail("no failure")


# Each case replaces some arguments of the valid call (factories, so that every object is new).
CALLS = {
    "success": ({}, None),
    "not an integer": ({"h": lambda: float("300.5")}, TypeError),
    "index raising TypeError": ({"sh": lambda: Index(error=TypeError("no index"))}, TypeError),
    "index raising KeyError": ({"sh": lambda: Index(error=KeyError("no index"))}, KeyError),
    "negative": ({"l": lambda: fresh_int(-H * W)}, OverflowError),
    "too large": ({"l": lambda: fresh_int(2**64)}, OverflowError),
    "size overflow": ({"l": lambda: fresh_int(2**32), "c": lambda: fresh_int(2**32)}, ValueError),
    "dtype value": ({"dtype": lambda: fresh_str("f6", "4\u00a0")}, ValueError),
    "dtype type": ({"dtype": lambda: bytes([102, 54, 52])}, TypeError),
    "dtype without UTF-8": ({"dtype": lambda: fresh_str("f64", "\udc80")}, UnicodeEncodeError),
    "zero stride": ({"sh": lambda: Int(0)}, BaseException),
    "missing patches": ({"l": lambda: fresh_int(1000)}, BaseException),
    "resumed NativePanic": ({"l": lambda: Index(error=native_panic_from_python())}, BaseException),
}


def outcome(args, kwargs):
    try:
        result = fold_add(*args, **kwargs)
    except BaseException as error:
        return type(error)
    assert result is None
    return None


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("case", CALLS)
def test_argument_references_released(case, by_keyword, buffers):
    replacements, expected = CALLS[case]
    arguments = valid_arguments(buffers)
    for name, make in replacements.items():
        arguments[PARAMETER_NAMES.index(name)] = make()
    objects = tracked_objects(arguments)
    before = reference_counts(objects)

    result = outcome((), dict(zip(PARAMETER_NAMES, arguments))) if by_keyword else outcome(arguments, {})

    if expected is BaseException:
        assert result.__name__ == "NativePanic"
    else:
        assert result is expected
    assert reference_counts(objects) == before
    if case == "success":
        np.testing.assert_array_equal(buffers[1], 2.0)


# Binding errors, each with the arguments (fresh objects) it passes.
BINDING_ERRORS = {
    "surplus positional": lambda arguments: ([*arguments, object()], {}),
    "unexpected keyword": lambda arguments: (arguments[:11], {"dtype": arguments[11], "kernel": object()}),
    "repeated argument": lambda arguments: (arguments, {"dtype": fresh_str("f", "32")}),
    "missing arguments": lambda arguments: (arguments[:10], {}),
}


@pytest.mark.parametrize("case", BINDING_ERRORS)
def test_argument_references_released_after_binding_error(case, buffers):
    args, kwargs = BINDING_ERRORS[case](valid_arguments(buffers))
    objects = tracked_objects([*args, *kwargs.values()])
    before = reference_counts(objects)
    assert outcome(args, kwargs) is TypeError
    assert reference_counts(objects) == before


# ---- memory over many calls -----------------------------------------------------------------

CALLS_PER_KIND = 10000
# A leak of even the smallest object (16 bytes) or native block (32 bytes) per call grows memory
# by 160 KiB or more over CALLS_PER_KIND calls.
GROWTH_BOUND = 64 * 1024

MEMORY_SCRIPT = textwrap.dedent(r'''
    import ctypes, gc, json, sys, tracemalloc
    import numpy as np
    import _quilt_native

    fold_add = _quilt_native.fold_add


    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]


    libc = ctypes.CDLL(None)
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is not None:
        mallinfo2.restype = MallInfo2


    def native_in_use():
        """Bytes the C allocator has handed out and not taken back, over all its arenas."""
        if mallinfo2 is None:
            return None
        info = mallinfo2()
        return info.uordblks + info.hblkhd


    class Index:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error.with_traceback(None)


    patches = np.ones((16, 2, 1, 1))
    out = np.empty((2, 4, 4))
    P, O = patches.ctypes.data, out.ctypes.data
    try:
        fold_add(P, O, 16, 2, 1, 1, 4, 4, 0, 1, None, "f64")
    except BaseException as error:
        native_panic = error

    KINDS = {
        "success": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, "f64"),
        "unexpected keyword": lambda: fold_add(P, O, kernel=0),
        "missing arguments": lambda: fold_add(P, O, 16),
        "not an integer": lambda: fold_add(P, O, 16.0, 2, 1, 1, 4, 4, 1, 1, None, "f64"),
        "negative": lambda: fold_add(P, O, -16, 2, 1, 1, 4, 4, 1, 1, None, "f64"),
        "index raising KeyError": lambda: fold_add(P, O, Index(KeyError(16)), 2, 1, 1, 4, 4, 1, 1,
                                                   None, "f64"),
        "size overflow": lambda: fold_add(P, O, 2**32, 2**32, 1, 1, 4, 4, 1, 1, None, "f64"),
        "dtype value": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, "f\u00a06\n4"),
        "dtype type": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, b"f64"),
        "dtype without UTF-8": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, "f\udc80"),
        "zero stride": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 0, 1, None, "f64"),
        "missing patches": lambda: fold_add(P, O, 5, 2, 1, 1, 4, 4, 1, 1, None, "f64"),
        "resumed NativePanic": lambda: fold_add(P, O, Index(native_panic), 2, 1, 1, 4, 4, 1, 1,
                                                None, "f64"),
    }

    def repeat(call, count):
        for _ in range(count):
            try:
                call()
            except BaseException:
                pass

    # A resumed NativePanic is printed through sys.excepthook; rendering 10000 tracebacks would
    # only cost time.
    sys.excepthook = lambda *exception: None
    tracemalloc.start()
    growth = {}
    for kind, call in KINDS.items():
        repeat(call, 1000)
        gc.collect()
        traced, native = tracemalloc.get_traced_memory()[0], native_in_use()
        repeat(call, COUNT)
        gc.collect()
        native_after = native_in_use()
        growth[kind] = [tracemalloc.get_traced_memory()[0] - traced,
                        None if native is None else native_after - native]
    print(json.dumps(growth))
''')


def test_memory_flat_over_many_calls(tmp_path):
    # Standard error receives a report for every failing call; it goes to a file, read only when
    # the script itself fails.
    growth, _ = run_python_json(
        f"COUNT = {CALLS_PER_KIND}\n" + MEMORY_SCRIPT,
        {"QUILT_NUM_THREADS": "2"},
        timeout=120,
        stderr_path=tmp_path / "stderr",
    )
    assert len(growth) == 13
    for kind, (traced, native) in growth.items():
        assert traced < GROWTH_BOUND, (kind, traced)
        if native is not None:
            assert native < GROWTH_BOUND, (kind, native)


# ---- threads, resident memory and file descriptors over 10^5 calls ---------------------------

# Calls of each kind: 10^5, but fewer of the two that cost 100 µs or more each (a failure carried
# from a pool thread, quilt.fold's checks in Python), to keep the run short.
FIGURE_CALLS = {
    "valid": 100_000,
    "argument error": 100_000,
    "core failure, calling thread": 100_000,
    "core failure, pool thread": 20_000,
    "quilt.fold": 20_000,
}
FIGURES_SCRIPT = textwrap.dedent(r"""
    import ctypes, gc, json, os, sys, time
    import numpy as np
    import _quilt_native
    import quilt

    fold_add = _quilt_native.fold_add
    PAGE = os.sysconf("SC_PAGE_SIZE")
    # Under AddressSanitizer the runtime counts the heap bytes in use exactly.
    heap_in_use = getattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes", None)
    if heap_in_use is not None:
        heap_in_use.restype = ctypes.c_size_t

    def figures():
        gc.collect()
        with open("/proc/self/statm") as statm:
            resident = int(statm.read().split()[1]) * PAGE
        return {"threads": len(os.listdir("/proc/self/task")),
                "fds": len(os.listdir("/proc/self/fd")), "rss": resident,
                "heap": None if heap_in_use is None else heap_in_use()}

    patches = np.ones((16, 2, 1, 1))
    out = np.empty((2, 4, 4))
    P, O = patches.ctypes.data, out.ctypes.data
    small = np.ones((4, 1, 2, 2))

    def core_failure_in_pool():  # one patch short: the last of 8 rows fails on a pool thread
        try:
            fold_add(P, O, 15, 2, 1, 1, 4, 4, 1, 1, None, "f64")
        except BaseException:
            pass

    def core_failure_in_caller():  # a single row, computed and failing on the calling thread
        try:
            fold_add(P, O, 3, 1, 1, 1, 1, 4, 1, 1, None, "f64")
        except BaseException:
            pass

    def argument_error():
        try:
            fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, b"f64")
        except TypeError:
            pass

    KINDS = {
        "valid": lambda: fold_add(P, O, 16, 2, 1, 1, 4, 4, 1, 1, None, "f64"),
        "argument error": argument_error,
        "core failure, calling thread": core_failure_in_caller,
        "core failure, pool thread": core_failure_in_pool,
        "quilt.fold": lambda: quilt.fold(small, (3, 3)),
    }
    results = {}
    for kind, call in KINDS.items():
        count = COUNTS[kind]
        for _ in range(count // 10):  # warm-up: caches, arenas and the pool settle
            call()
        before = figures()
        peaks = {"rss": before["rss"], "heap": before["heap"]}
        started = time.perf_counter()
        for block in range(10):
            for _ in range(count // 10):
                call()
            now = figures()
            peaks = {name: None if now[name] is None else max(peaks[name], now[name])
                     for name in peaks}
        seconds = time.perf_counter() - started
        results[kind] = {"before": before, "after": figures(), "peaks": peaks,
                         "seconds": seconds}
    print(json.dumps(results))
""")
# Resident memory may move by an arena or two of the allocators; a leak of the smallest object
# per call (16 bytes) is 1.6 MB over 10^5 calls, 320 KB over 2 * 10^4.
FIGURE_GROWTH_BOUND = {kind: (1024 if count >= 100_000 else 256) * 1024 for kind, count in FIGURE_CALLS.items()}
# Under the sanitizer every call costs several times as much; a quarter of the calls, measured by
# the runtime's exact count of heap bytes, still shows a leak of 16 bytes a call.
SANITIZER_SHARE = 4


def test_threads_memory_and_descriptors_flat_over_many_calls(tmp_path):
    env = {"QUILT_NUM_THREADS": "2"}
    counts = dict(FIGURE_CALLS)
    if conftest.UNDER_SANITIZER:
        counts = {kind: count // SANITIZER_SHARE for kind, count in counts.items()}
        # Freed blocks wait in the sanitizer's quarantine (256 MB by default) before they are
        # reused; without it, the runtime's own count of heap bytes in use is exact. Resident
        # memory there also holds the runtime's caches and shadow memory, so it is only shown.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    # Standard error receives a failure report for every core failure.
    results, _ = run_python_json(
        f"COUNTS = {counts!r}\n" + FIGURES_SCRIPT, env, timeout=600, stderr_path=tmp_path / "stderr"
    )
    for kind, figures in results.items():
        before, after = figures["before"], figures["after"]
        heap = (
            ""
            if before["heap"] is None
            else (f", heap in use {before['heap'] / 2**20:.2f} MiB -> {after['heap'] / 2**20:.2f} MiB")
        )
        print(
            f"{kind}: {counts[kind]} calls in {figures['seconds']:.1f} s; threads "
            f"{before['threads']} -> {after['threads']}, descriptors {before['fds']} -> "
            f"{after['fds']}, resident {before['rss'] / 2**20:.1f} MiB -> "
            f"{after['rss'] / 2**20:.1f} MiB (peak {figures['peaks']['rss'] / 2**20:.1f} MiB)" + heap
        )
    assert set(results) == set(FIGURE_CALLS)
    measure = "heap" if conftest.UNDER_SANITIZER else "rss"
    for kind, figures in results.items():
        before, after = figures["before"], figures["after"]
        assert after["threads"] == before["threads"], kind
        assert after["fds"] == before["fds"], kind
        assert figures["peaks"][measure] - before[measure] < FIGURE_GROWTH_BOUND[kind], (kind, figures)
