"""Faults injected around fold_add: a pool that starts some of its threads and then cannot start
the next, fork() while the pool exists, while another thread is inside a call and while the pool
is being created, NativePanic raised back in through __index__, allocation failures inside the
interpreter, calls under memory pressure, native memory exhausted, argument objects freed by the
caller in the middle of a call, and a caller's unusual floating-point rounding mode.

The rule everywhere: a call that succeeds has computed exactly its result, and a call that fails
has raised its own exception (or an allowed one, MemoryError say) and touched nothing.
Whatever is once-per-process (the pool, resource limits, fork) runs in a fresh interpreter.
"""

import ctypes
import importlib.util
import json
import os
import platform
import re
import signal
import sys
import textwrap
import threading

import numpy as np
import pytest

import _quilt_native
import conftest
from conftest import (
    address,
    fold_add_arrays,
    random_patches,
    reference_fold,
    run_python,
    run_python_json,
    same_bits,
    sentinel_array,
    untouched,
)

fold_add = _quilt_native.fold_add

NOT_INITIALIZED = "The global thread pool has not been initialized."
REPORT_MESSAGE = re.compile(r"\nthread '<unnamed>' \(\d+\) panicked at [^\n]*:\d+:\d+:\n([^\n]*)\n")
BOUNDARY_TRAP = "uncaught panic at ffi boundary"
RESUMING = "--- NativePanic fetched from Python"

# Subprocess side: buffers from the array module and results computed in pure Python, so the
# scripts need nothing but the module (NumPy's import starts threads and allocates much).
PRELUDE = textwrap.dedent(r'''
    import array, json, os, resource, sys, threading, time
    import _quilt_native
    from child_helpers import Index, outcome, tasks
    fold_add = _quilt_native.fold_add

    def tasks_beyond(baseline):
        # A joined thread has exited, but the kernel may list its task for a moment longer: the
        # count is taken once it is back at the baseline, or after a second if it never is.
        deadline = time.monotonic() + 1.0
        while tasks() > baseline and time.monotonic() < deadline:
            time.sleep(0.001)
        return tasks() - baseline

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    class Fold:
        """One call's buffers: c channels of h x w, 1 x 1 patches (one per element), a 1 x 1
        window of 2; the result is known without the module: out[ch][y][x] = 2 * patch value."""

        def __init__(self, c, h, w, code="d", patches_missing=0):
            self.c, self.h, self.w, self.code = c, h, w, code
            self.l = h * w - patches_missing
            values = [float(i % 1013) - 500.0 for i in range(h * w * c)]
            self.patches = array.array(code, values)
            self.window = array.array(code, [2.0])
            self.out = array.array(code, [-1.0]) * (c * h * w)
            self.sentinel = array.array(code, self.out)
            # Patch p holds channel ch at p * c + ch; the output holds it at ch * h * w + p.
            self.expected = array.array(code, [2.0 * v for ch in range(c) for v in values[ch::c]])

        def arguments(self, **replace):
            values = dict(patches_ptr=self.patches.buffer_info()[0],
                          out_ptr=self.out.buffer_info()[0], l=self.l, c=self.c, ph=1, pw=1,
                          h=self.h, w=self.w, sh=1, sw=1,
                          kernel_ptr=self.window.buffer_info()[0],
                          dtype="f64" if self.code == "d" else "f32")
            values.update(replace)
            return values

        def call(self, **replace):
            fold_add(**self.arguments(**replace))

        def reset(self):
            self.out[:] = self.sentinel

        def correct(self):
            return self.out == self.expected

        def untouched(self):
            return self.out == self.sentinel
''')


def run_script(body, env=None, timeout=120):
    return run_python_json(PRELUDE + textwrap.dedent(body), env, timeout, last_line=True, helpers=True)


# ---- a pool that cannot start all its threads -------------------------------------------------


@pytest.mark.no_sanitizer(
    reason="the sanitizer runtime reserves terabytes of address space, so "
    "an address-space limit stops the interpreter instead"
)
@pytest.mark.needs("address_space_limit")
def test_pool_that_starts_some_threads_and_then_fails():
    # Room for about two of the eight 2 MiB stacks: the first threads start, a later one cannot;
    # those already running are stopped, and the pool stays failed even once memory is back.
    results, stderr = run_script(
        r"""
        small = Fold(2, 3, 4)
        before = tasks()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 5 * 2**20, resource.RLIM_INFINITY))
        first = outcome(small.call)
        first_untouched = small.untouched()
        threads_after_failure = tasks_beyond(before)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        later = [outcome(small.call), outcome(lambda: Fold(1, 1, 1).call()),
                 outcome(lambda: small.call(c=0))]
        early = [outcome(lambda: small.call(sh=0)), outcome(lambda: small.call(dtype="f16"))]
        print(json.dumps({"first": first, "first_untouched": first_untouched,
                          "threads_after_failure": threads_after_failure,
                          "later": later, "untouched": small.untouched(), "early": early,
                          "threads": tasks_beyond(before)}))
    """,
        env={"QUILT_NUM_THREADS": "8"},
    )
    kind, message = results["first"]
    assert kind == "NativePanic"
    assert message.startswith(NOT_INITIALIZED + ": ") and len(message) > len(NOT_INITIALIZED) + 2
    cause = message[len(NOT_INITIALIZED) + 2 :]
    assert results["first_untouched"] and results["untouched"]
    assert results["threads_after_failure"] == 0 and results["threads"] == 0
    for later_kind, later_message in results["later"]:
        assert later_kind == "NativePanic"
        assert later_message.startswith(NOT_INITIALIZED + ": ") and later_message.endswith(cause)
    assert results["early"] == [
        ["NativePanic", "attempt to divide by zero"],
        ["ValueError", 'dtype must be "f32" or "f64", got "f16"'],
    ]
    assert REPORT_MESSAGE.findall(stderr)[0] == message


# ---- fork ----------------------------------------------------------------------------------

FORK_PRELUDE = r'''
    import faulthandler, signal, warnings
    # fork() in a process with threads is deprecated; here it is the point.
    warnings.simplefilter("ignore", DeprecationWarning)
    # A hang ends the process with every thread's stack; a forked child (where the watchdog
    # thread does not exist) ends by an alarm instead, and its parent reports it.
    faulthandler.dump_traceback_later(60, exit=True)

    def child_checks():
        """Runs in the child: calls of several sizes and both element types must compute
        correctly on a pool of the child's own, a failing call must not disturb it."""
        results = []
        for fold in (Fold(3, 40, 50), Fold(2, 7, 9, code="f"), Fold(1, 1, 1)):
            fold.call()
            results.append(fold.correct())
        failing = Fold(2, 30, 8, patches_missing=1)
        results.append(outcome(failing.call)[0] == "NativePanic")
        again = Fold(2, 30, 8)
        again.call()
        results.append(again.correct())
        return all(results)

    def fork_and_check():
        """Forks; the child runs child_checks and reports whether they passed and how many
        threads its calls started (its own pool)."""
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            try:
                before = tasks()
                ok = child_checks()
                os.write(write_end, json.dumps([ok, tasks() - before]).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            reported = reader.read()
        _, status = os.waitpid(pid, 0)
        return {"status": status, "child": json.loads(reported) if reported else None}
'''


# The sanitizer runtime (GCC 12's) does not hold its allocator's and thread registry's locks
# across fork(): a child forked while another thread of the parent allocates or starts a thread
# can block forever in malloc. The C library's own allocator is fork-safe.
FORK_WHILE_BUSY = pytest.mark.no_sanitizer(
    reason="a child forked while another thread allocates can deadlock in the sanitizer's allocator"
)


def with_fork_helpers(body):
    return textwrap.dedent(FORK_PRELUDE) + textwrap.dedent(body)


@pytest.mark.needs("fork_with_threads")
def test_fork_after_the_pool_exists():
    results, _ = run_script(
        with_fork_helpers(r"""
        before = tasks()
        Fold(2, 10, 10).call()
        parent_threads = tasks() - before
        forked = [fork_and_check() for _ in range(3)]
        after = Fold(3, 40, 50)
        after.call()
        print(json.dumps({"forked": forked, "parent_threads": parent_threads,
                          "threads_after": tasks() - before, "parent_correct": after.correct()}))
    """),
        env={"QUILT_NUM_THREADS": "3"},
    )
    assert results["forked"] == [{"status": 0, "child": [True, 3]}] * 3
    assert results["parent_threads"] == results["threads_after"] == 3
    assert results["parent_correct"]


@FORK_WHILE_BUSY
@pytest.mark.needs("fork_with_threads")
def test_fork_while_another_thread_is_inside_a_call():
    # A thread keeps running long calls; the main thread forks at the moment that thread has
    # handed its call to the pool. The child's pool is new (the parent's workers, busy with the
    # call, do not exist there); the parent's call finishes correctly.
    results, _ = run_script(
        with_fork_helpers(r'''
        big = Fold(4, 300, 400)
        inside = threading.Event()
        resume = threading.Event()

        class SignalsEntry:
            """The window address, converted last before the module releases the lock."""
            def __index__(self):
                inside.set()
                return big.window.buffer_info()[0]

        correct = []

        def long_calls():
            for _ in range(6):
                big.reset()
                big.call(kernel_ptr=SignalsEntry())
                correct.append(big.correct())
                resume.wait()
                resume.clear()

        worker = threading.Thread(target=long_calls)
        worker.start()
        forked = []
        for _ in range(6):
            inside.wait()
            inside.clear()
            forked.append(fork_and_check())
            resume.set()
        worker.join()
        print(json.dumps({"forked": forked, "parent_correct": correct}))
    '''),
        env={"QUILT_NUM_THREADS": "4"},
    )
    assert results["forked"] == [{"status": 0, "child": [True, 4]}] * 6
    assert results["parent_correct"] == [True] * 6


@FORK_WHILE_BUSY
@pytest.mark.needs("fork_with_threads")
def test_fork_while_the_pool_is_being_created():
    # In each round a fresh process (a child of a process that never made a pool) has a thread
    # make the first call, which creates a pool of 16 threads, and forks while that goes on.
    results, _ = run_script(
        with_fork_helpers(r"""
        before = tasks()

        def round_trip():
            entering = threading.Event()

            class SignalsEntry:
                def __index__(self):
                    entering.set()
                    return 0

            first = Fold(2, 20, 20)
            creator = threading.Thread(target=lambda: first.call(kernel_ptr=SignalsEntry()))
            creator.start()
            entering.wait()
            forked = fork_and_check()
            creator.join()
            return forked

        rounds = []
        for _ in range(5):
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                signal.alarm(50)
                try:
                    os.write(write_end, json.dumps(round_trip()).encode())
                finally:
                    os._exit(0)
            os.close(write_end)
            with os.fdopen(read_end) as reader:
                rounds.append(json.loads(reader.read() or "null"))
            os.waitpid(pid, 0)
        print(json.dumps({"rounds": rounds, "threads": tasks() - before}))
    """),
        env={"QUILT_NUM_THREADS": "16"},
    )
    assert results["rounds"] == [{"status": 0, "child": [True, 16]}] * 5
    assert results["threads"] == 0  # the process that forked the rounds never made a pool


# ---- NativePanic raised back in -------------------------------------------------------------


class Raising:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def native_panic(origin, rng):
    """A NativePanic from a failure on the calling thread (a zero stride) or on a pool thread
    (a missing patch in a row of a many-row output)."""
    if origin == "calling thread":
        patches, out, stride = np.ones((4, 1, 1, 1)), np.empty((1, 2, 2)), (0, 1)
    else:
        patches, out, stride = random_patches(rng, (99, 1, 1, 1), np.float64), np.empty((1, 50, 2)), (1, 1)
    try:
        fold_add_arrays(patches, out, stride)
    except BaseException as error:
        return error
    pytest.fail("no failure")


@pytest.mark.parametrize("origin", ["calling thread", "pool thread"])
@pytest.mark.parametrize("parameter", ["patches_ptr", "h", "sw", "kernel_ptr"])
@pytest.mark.parametrize("raised_on", ["same thread", "other Python thread"])
def test_native_panic_raised_back_through_index(origin, parameter, raised_on, rng, capfd):
    panic = native_panic(origin, rng)
    message, args = str(panic), panic.args
    patches = random_patches(rng, (12, 2, 3, 2), np.float64)
    out = sentinel_array((2, 5, 7), np.float64)
    values = dict(
        patches_ptr=address(patches),
        out_ptr=address(out),
        l=12,
        c=2,
        ph=3,
        pw=2,
        h=5,
        w=7,
        sh=1,
        sw=2,
        kernel_ptr=None,
        dtype="f64",
    )
    values[parameter] = Raising(panic)
    capfd.readouterr()

    caught = []

    def call():
        try:
            fold_add(**values)
        except BaseException as error:
            caught.append(error)

    if raised_on == "same thread":
        call()
    else:
        thread = threading.Thread(target=call)
        thread.start()
        thread.join(timeout=60)
    [resumed] = caught
    assert type(resumed) is type(panic) and resumed is not panic
    assert str(resumed) == message and resumed.args == (message,)
    assert panic.args == args
    assert untouched(out)
    stderr = capfd.readouterr().err
    assert stderr.count(RESUMING) == 1 and "panicked at" not in stderr

    # Nothing is left behind: the next call computes normally.
    fold_add_arrays(patches, out, (1, 2))
    assert same_bits(out, reference_fold(patches, 5, 7, (1, 2)))


# ---- allocation failures inside the interpreter ------------------------------------------------


def _has_set_nomemory():
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi

    return hasattr(_testcapi, "set_nomemory")


# Each kind of call, how it ends when nothing fails, and whether a failure while raising its
# error may end the process (a failure met while handing an error to the interpreter meets the
# boundary's trap, which aborts; a call that succeeds creates no error to hand over).
ALLOCATION_KINDS = {
    "valid": ("fold.arguments()", None),
    "valid, every integer through __index__": (
        "{name: Index(value) if isinstance(value, int) else value for name, value in fold.arguments().items()}",
        None,
    ),
    "valid, one row on the calling thread": ("single.arguments()", None),
    "core failure": ("failing.arguments()", ["NativePanic", "index out of bounds: the len is 23 but the index is 23"]),
    "dtype": ("fold.arguments(dtype='f6\\xa04')", ["ValueError", 'dtype must be "f32" or "f64", got "f6\\u{a0}4"']),
    "size overflow": ("fold.arguments(l=2**32, c=2**32)", ["ValueError", "patches size overflow"]),
    "not an integer": (
        "fold.arguments(w=1.5)",
        ["TypeError", "argument 'w': 'float' object cannot be interpreted as an integer"],
    ),
    "unknown keyword": (
        "dict(fold.arguments(), kernel=0)",
        ["TypeError", "fold_add() got an unexpected keyword argument 'kernel'"],
    ),
    "index raising KeyError": ("fold.arguments(h=Index(error=KeyError('h')))", ["KeyError", "'h'"]),
    "resumed NativePanic": ("fold.arguments(h=Index(error=panic))", ["NativePanic", "attempt to divide by zero"]),
}
ALLOCATIONS_PER_KIND = 30

ALLOCATION_SWEEP = r"""
    import _testcapi

    fold, single, failing = Fold(2, 4, 6), Fold(1, 1, 5), Fold(1, 3, 8, patches_missing=1)
    try:
        fold.call(sh=0)
    except BaseException as error:
        panic = error
    sys.excepthook = lambda *exception: None  # the resumed NativePanic is printed through it
    KINDS = {KINDS}

    def sweep(first_kind, first_allocation):
        sys._getframe()  # the frame object exists before any allocation fails
        names = list(KINDS)
        for kind in names[names.index(first_kind):]:
            start = first_allocation if kind == first_kind else 0
            for allocation in range(start, {COUNT}):
                arguments = eval(KINDS[kind])
                for buffers in (fold, single, failing):
                    buffers.reset()
                print(json.dumps(["start", kind, allocation]), flush=True)
                error = None
                _testcapi.set_nomemory(allocation, allocation + 1)
                try:
                    fold_add(**arguments)
                except BaseException as raised:
                    error = raised
                _testcapi.remove_mem_hooks()
                buffers = single if kind.endswith("calling thread") else (
                    failing if kind == "core failure" else fold)
                print(json.dumps(["end", kind, allocation,
                                  None if error is None else [type(error).__name__, str(error)],
                                  buffers.correct(), buffers.untouched()]), flush=True)
                del error, arguments

    sweep(sys.argv[1], int(sys.argv[2]))
    print(json.dumps(["done"]))
"""


@pytest.mark.skipif(not _has_set_nomemory(), reason="the interpreter has no _testcapi.set_nomemory")
def test_interpreter_allocation_failures():
    # Makes each of the first ALLOCATIONS_PER_KIND interpreter allocations of each kind of call
    # fail in turn. An allowed abort (the boundary's trap) ends the child; the sweep resumes in
    # a fresh one after that allocation.
    kinds = {kind: source for kind, (source, _) in ALLOCATION_KINDS.items()}
    script = PRELUDE + textwrap.dedent(ALLOCATION_SWEEP).replace("{KINDS}", repr(kinds)).replace(
        "{COUNT}", str(ALLOCATIONS_PER_KIND)
    )
    position = [next(iter(kinds)), 0]
    outcomes, aborts, problems = {}, [], []
    for _ in range(100):
        process = run_python(script, env={"QUILT_NUM_THREADS": "2"}, timeout=120, arguments=position, helpers=True)
        records = [json.loads(line) for line in process.stdout.splitlines()]
        for record in records:
            if record[0] != "end":
                continue
            _, kind, allocation, error, correct, unchanged = record
            expected = ALLOCATION_KINDS[kind][1]
            key = (
                "as without the failure"
                if error == expected
                else (error[0] if error[0] == "MemoryError" else ": ".join(error))
            )
            outcomes.setdefault(kind, {}).setdefault(key, 0)
            outcomes[kind][key] += 1
            if error is None:
                ok = correct  # a call that succeeds computed exactly its result
            else:
                # After a failure in the core the output is unspecified; every other failure
                # happens before the output is touched.
                ok = (unchanged or kind == "core failure") and error in (
                    expected,
                    ["MemoryError", ""],
                    ["NativePanic", "Python API call failed"],
                )
            if not ok:
                problems.append(record)
        if process.returncode == 0:
            assert records[-1] == ["done"]
            break
        _, kind, allocation = records[-1]
        reports = REPORT_MESSAGE.findall(process.stderr)
        allowed = (
            ALLOCATION_KINDS[kind][1] is not None
            and process.returncode == -signal.SIGABRT
            and reports
            and reports[-1] == BOUNDARY_TRAP
        )
        if not allowed:
            problems.append([kind, allocation, process.returncode, process.stderr[-3000:]])
        aborts.append(f"{kind} #{allocation}")
        position = (
            [kind, allocation + 1]
            if allocation + 1 < ALLOCATIONS_PER_KIND
            else [list(kinds)[list(kinds).index(kind) + 1], 0]
        )
    else:
        pytest.fail("the sweep did not finish")
    print(
        f"{len(kinds) * ALLOCATIONS_PER_KIND} failed allocations; outcomes: {outcomes}; "
        f"aborts at the boundary's trap: {aborts}"
    )
    assert problems == []
    for kind, (_, expected) in ALLOCATION_KINDS.items():
        assert outcomes[kind].get("as without the failure", 0) > 0, (kind, outcomes[kind])
        if expected is None:
            assert kind not in " ".join(aborts)


# ---- memory pressure -------------------------------------------------------------------------


@pytest.mark.no_sanitizer(reason="an address-space limit cannot be combined with the sanitizer runtime's shadow memory")
@pytest.mark.needs("address_space_limit")
def test_calls_under_memory_pressure():
    # The pool exists; then the address space is limited and filled up to a 1 MiB reserve, so
    # that anything but small allocations fails. Every kind of call still ends as it should.
    results, _ = run_script(
        r"""
        fold, single, failing = Fold(3, 40, 50), Fold(1, 1, 7), Fold(2, 30, 8, patches_missing=1)
        fold.call()
        try:
            fold.call(sw=0)
        except BaseException as error:
            panic = error

        class Raising:
            def __index__(self):
                raise panic

        sys.excepthook = lambda *exception: None
        calls = [
            ("valid", fold, lambda: fold.call(), None),
            ("single row", single, lambda: single.call(), None),
            ("core failure", failing, lambda: failing.call(),
             ["NativePanic", f"index out of bounds: the len is {2 * 239} but the index is "
                             f"{2 * 239}"]),
            ("dtype", fold, lambda: fold.call(dtype="f\n64"),
             ["ValueError", 'dtype must be "f32" or "f64", got "f\\n64"']),
            ("unknown keyword", fold, lambda: fold_add(fold.arguments(), kernel=0),
             ["TypeError", "fold_add() got an unexpected keyword argument 'kernel'"]),
            ("not an integer", fold, lambda: fold.call(h=2.5),
             ["TypeError", "argument 'h': 'float' object cannot be interpreted as an integer"]),
            ("resumed NativePanic", fold, lambda: fold.call(l=Raising()),
             ["NativePanic", "attempt to divide by zero"]),
        ]
        counts = {name: [0, 0] for name, _, _, _ in calls}
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 64 * 2**20, resource.RLIM_INFINITY))
        hog, size = [], 2**20
        while size >= 64:
            try:
                hog.append(bytearray(size))
            except MemoryError:
                size //= 2
        filled = len(hog)
        del hog[:1]  # a reserve of one chunk of 1 MiB (the largest that still fitted)
        for _ in range(200):
            for name, buffers, call, expected in calls:
                buffers.reset()
                result = outcome(call)
                good = (result == expected) and (
                    buffers.correct() if expected is None else
                    buffers.untouched() or name == "core failure")
                counts[name][0 if good else 1] += 1
        del hog
        print(json.dumps({"counts": counts, "chunks": filled}))
    """,
        env={"QUILT_NUM_THREADS": "4"},
    )
    print("calls under memory pressure (good, bad):", results["counts"])
    assert results["chunks"] > 1
    assert results["counts"] == {name: [200, 0] for name in results["counts"]}


@pytest.mark.no_sanitizer(
    reason="the sanitizer runtime's own allocator reports running out of memory instead of returning a null pointer"
)
@pytest.mark.needs("address_space_limit")
def test_native_memory_exhausted_ends_the_process():
    # The dtype error quotes the received text; 64 MiB of it cannot be quoted within a 16 MiB
    # address-space margin. Running out of native memory is no exception: one line, then abort.
    process = run_python(
        PRELUDE
        + textwrap.dedent(r"""
        fold = Fold(1, 2, 2)
        fold.call()
        text = "x" * (64 * 2**20)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 16 * 2**20, resource.RLIM_INFINITY))
        fold.call(dtype=text)
        print("returned")
    """),
        helpers=True,
    )
    assert process.returncode == -signal.SIGABRT, process.stderr[-2000:]
    assert process.stdout == ""
    match = re.fullmatch(r"memory allocation of (\d+) bytes failed\n", process.stderr)
    assert match, process.stderr[-2000:]
    assert int(match[1]) > 16 * 2**20


# ---- argument objects freed during the call ---------------------------------------------------

# A keyword dictionary handed over as it is (PyObject_Call): the f(**d) syntax would copy it, so
# only a C-level caller can pass a dictionary that its own code then changes during the call.
_object_call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi)
)


class Value:
    """An argument object only the dictionary holds: freed when the dictionary lets go."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Clearing:
    """Empties the keyword dictionary when the call converts it, then gives its value. New
    objects of the same size take the freed objects' memory at once (and would turn any
    argument read from there into -1, an OverflowError)."""

    def __init__(self, kwargs, value):
        self.kwargs, self.value = kwargs, value
        self.fillers = []

    def __index__(self):
        self.kwargs.clear()
        self.fillers = [Value(-1) for _ in range(64)]
        return self.value


@pytest.mark.parametrize("clearing", ["l", "sh", "kernel_ptr"])
def test_keyword_dictionary_emptied_during_the_call(clearing, rng):
    # The arguments bound to the call stay alive for the whole call, whatever the caller's code
    # does to the dictionary they came from: later ones are still converted and the fold runs.
    c, h, w, ph, pw, sh, sw = 2, 6, 7, 2, 3, 1, 2
    l = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
    patches = random_patches(rng, (l, c, ph, pw), np.float64)
    window = random_patches(rng, (ph, pw), np.float64)
    out = sentinel_array((c, h, w), np.float64)
    kwargs = {}
    values = dict(l=l, c=c, ph=ph, pw=pw, h=h, w=w, sh=sh, sw=sw, kernel_ptr=address(window))
    kwargs.update({name: Value(value) for name, value in values.items()})
    kwargs[clearing] = Clearing(kwargs, values[clearing])
    kwargs["dtype"] = "".join(["f", "64"])  # a string object of its own
    assert _object_call(fold_add, (address(patches), address(out)), kwargs) is None
    assert kwargs == {}
    assert same_bits(out, reference_fold(patches, h, w, (sh, sw), window))


class ClearingKey(str):
    """A keyword naming no parameter that empties the dictionary, and so frees itself, while it
    is being shown in the message."""

    def __str__(self):
        self.kwargs.clear()
        raise RuntimeError("no text")


def test_unknown_keyword_that_frees_itself_while_shown(monkeypatch, rng):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    patches, out = np.ones(1), np.empty(1)
    kwargs = {}
    key = ClearingKey("bogus")
    key.kwargs = kwargs
    kwargs[key] = 1
    del key
    with pytest.raises(TypeError) as info:
        _object_call(fold_add, (address(patches), address(out)), kwargs)
    assert str(info.value) == ("fold_add() got an unexpected keyword argument '<unprintable ClearingKey object>'")
    assert len(seen) == 1 and type(seen[0].exc_value) is RuntimeError
    assert type(seen[0].object) is ClearingKey


# ---- the caller's floating-point environment --------------------------------------------------

_libm = ctypes.CDLL("libm.so.6")
# The rounding modes of <fenv.h>, whose values are each processor's own (its control register's
# bits): x86-64's MXCSR-style constants, AArch64's FPCR RMode field.
FENV_ROUNDING = {
    "x86_64": {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00},
    "aarch64": {"upward": 0x400000, "downward": 0x800000, "toward zero": 0xC00000},
}
ROUNDING_MODES = FENV_ROUNDING.get(platform.machine(), {})
TO_NEAREST = 0


@pytest.mark.skipif(not ROUNDING_MODES, reason="no <fenv.h> rounding constants known for this processor")
@pytest.mark.parametrize("mode", ["upward", "downward", "toward zero"])
@pytest.mark.parametrize("rows", ["one row", "many rows"])
def test_callers_rounding_mode_does_not_change_the_result(mode, rows, rng):
    # The sums are rounded to nearest, on the calling thread (one row) as on the pool threads,
    # whatever the caller set; the caller's mode is back afterwards, also after a failure.
    h = 1 if rows == "one row" else 64
    c, w, ph, pw, sh, sw = 2, 33, 1, 4, 1, 3
    grid = ((h - ph) // sh + 1) * ((w - pw) // sw + 1)
    patches = rng.uniform(-1, 1, (grid, c, ph, pw)).astype(np.float32)
    window = rng.uniform(-1, 1, (ph, pw)).astype(np.float32)
    expected = reference_fold(patches, h, w, (sh, sw), window)
    out = sentinel_array((c, h, w), np.float32)
    assert _libm.fesetround(ROUNDING_MODES[mode]) == 0
    try:
        fold_add_arrays(patches, out, (sh, sw), window)
        after_success = _libm.fegetround()
        with pytest.raises(BaseException) as info:
            fold_add_arrays(patches[:-1], sentinel_array((c, h, w), np.float32), (sh, sw))
        after_failure = _libm.fegetround()
    finally:
        _libm.fesetround(TO_NEAREST)
    assert type(info.value).__name__ == "NativePanic"
    assert after_success == after_failure == ROUNDING_MODES[mode]
    assert same_bits(out, expected)


# ---- the sanitizer run catches what it should -------------------------------------------------

# Calls whose output buffer holds 4 elements where the call claims 8 × 8. With one patch
# missing the call can fail, so it takes the per-element row gather; with one whole 8 × 8 patch it
# cannot, and the vector line fold writes the output (whose masked and streaming accesses the
# sanitizer is told about explicitly).
WRITE_PAST_THE_OUTPUT = {
    "row gather": "(63, 1, 1, 1, 8, 8, 1, 1)",
    "line fold": "(1, 1, 8, 8, 8, 8, 8, 8)",
}


@pytest.mark.skipif(
    not conftest.UNDER_SANITIZER, reason="checks the AddressSanitizer run itself (make test-python-asan)"
)
@pytest.mark.parametrize("sizes", WRITE_PAST_THE_OUTPUT.values(), ids=WRITE_PAST_THE_OUTPUT.keys())
def test_sanitizer_catches_a_write_past_the_output(sizes):
    # A caller that lies about the output's size makes the compute core write past the buffer.
    # Under the sanitizer that must end the process with a report (here on standard error rather
    # than in the run's report files, which would fail the run).
    options = ":".join(
        option
        for option in os.environ.get("ASAN_OPTIONS", "").split(":")
        if option and not option.startswith("log_path=")
    )
    process = run_python(
        textwrap.dedent(r"""
        import array
        import _quilt_native
        patches = array.array("d", [1.0]) * 64
        out = array.array("d", [0.0]) * 4
        try:
            _quilt_native.fold_add(patches.buffer_info()[0], out.buffer_info()[0], *SIZES,
                                   None, "f64")
        except BaseException as error:
            print("raised", error)
        print("returned")
    """).replace("SIZES", sizes),
        env={"ASAN_OPTIONS": options},
    )
    assert process.returncode != 0 and "returned" not in process.stdout, process.stdout
    # Past the 32 bytes lies a redzone or freed memory, depending on the heap's history.
    assert re.search(r"ERROR: AddressSanitizer: heap-(buffer-overflow|use-after-free)", process.stderr), process.stderr[
        -3000:
    ]
