"""fold_add holds no references and no memory beyond a call: the reference counts of its argument
objects are unchanged after a call that succeeds and after every kind of failure, and memory stays
flat over many failing calls."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quilt_native
from conftest import address

fold_add = _quilt_native.fold_add

PARAMETER_NAMES = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw",
                   "kernel_ptr", "dtype")


class Int(int):
    """An int subclass: every instance is a distinct object, even for small values."""


class Index:
    """No int, but converts through __index__, to its value or by raising its error."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def __index__(self):
        if self.error is not None:
            raise self.error
        return self.value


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
    return [fresh_int(address(patches)), fresh_int(address(out)), fresh_int(H * W), Int(1),
            Index(1), Int(1), Index(fresh_int(H)), fresh_int(W), Index(1), Int(1),
            fresh_int(address(window)), fresh_str("f", "64")]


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
    "resumed NativePanic": ({"l": lambda: Index(error=native_panic_from_python())},
                            BaseException),
}


def tracked_objects(arguments):
    """The argument objects and what they hold (an __index__ result, a raised exception)."""
    objects = list(arguments)
    for argument in arguments:
        if isinstance(argument, Index):
            objects += [held for held in (argument.value, argument.error) if held is not None]
    return objects


def refcounts(objects):
    # The exceptions an __index__ raised keep their traceback, and through it the __index__
    # frame and its `self`; that reference is the test's own, not the module's.
    for held in objects:
        if isinstance(held, BaseException):
            held.__traceback__ = None
    return [sys.getrefcount(held) for held in objects]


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
    before = refcounts(objects)

    if by_keyword:
        result = outcome((), dict(zip(PARAMETER_NAMES, arguments)))
    else:
        result = outcome(arguments, {})

    if expected is BaseException:
        assert result.__name__ == "NativePanic"
    else:
        assert result is expected
    assert refcounts(objects) == before
    if case == "success":
        np.testing.assert_array_equal(buffers[1], 2.0)


# Binding errors, each with the arguments (fresh objects) it passes.
BINDING_ERRORS = {
    "surplus positional": lambda arguments: (arguments + [object()], {}),
    "unexpected keyword": lambda arguments: (arguments[:11], {"dtype": arguments[11],
                                                              "kernel": object()}),
    "repeated argument": lambda arguments: (arguments, {"dtype": fresh_str("f", "32")}),
    "missing arguments": lambda arguments: (arguments[:10], {}),
}


@pytest.mark.parametrize("case", BINDING_ERRORS)
def test_argument_references_released_after_binding_error(case, buffers):
    args, kwargs = BINDING_ERRORS[case](valid_arguments(buffers))
    objects = tracked_objects(args) + list(kwargs.values())
    before = refcounts(objects)
    assert outcome(args, kwargs) is TypeError
    assert refcounts(objects) == before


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
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "w") as stderr:
        process = subprocess.run(
            [sys.executable, "-c", f"COUNT = {CALLS_PER_KIND}\n" + MEMORY_SCRIPT],
            env={**os.environ, "QUILT_NUM_THREADS": "2"},
            stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=120)
    assert process.returncode == 0, stderr_path.read_text()[-3000:]
    growth = json.loads(process.stdout)
    assert len(growth) == 13
    for kind, (traced, native) in growth.items():
        assert traced < GROWTH_BOUND, (kind, traced)
        if native is not None:
            assert native < GROWTH_BOUND, (kind, native)
