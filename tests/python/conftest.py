"""What the whole Python suite shares: buffers from NumPy arrays and a reference fold, the runner of
snippets in a fresh interpreter, the Hypothesis profiles, and the marks that skip a test where
the machine or the sanitizer cannot give what it needs."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck
from hypothesis import settings as hypothesis_settings
from hypothesis.database import DirectoryBasedExampleDatabase

import _quilt_native
from child_helpers import Index  # the tests import it from here too

# This folder: the child interpreters of run_python(..., helpers=True) import its modules.
TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))

DTYPE_NAMES = {np.dtype(np.float32): "f32", np.dtype(np.float64): "f64"}


def address(array):
    """The address of an array's first element, as the module takes it (None stays None)."""
    if array is None:
        return None
    return array.ctypes.data


def fold_add_arguments(patches, out, stride, window=None):
    """fold_add's twelve arguments by name, in its parameters' order, for C-contiguous arrays:
    patches (l, c, ph, pw), out (c, h, w), window (ph, pw) or None."""
    l, c, ph, pw = patches.shape
    _, h, w = out.shape
    sh, sw = stride
    return dict(
        patches_ptr=address(patches),
        out_ptr=address(out),
        l=l,
        c=c,
        ph=ph,
        pw=pw,
        h=h,
        w=w,
        sh=sh,
        sw=sw,
        kernel_ptr=address(window),
        dtype=DTYPE_NAMES[patches.dtype],
    )


def fold_add_arrays(patches, out, stride, window=None):
    """Calls fold_add, its arguments given by position, on C-contiguous arrays: patches
    (l, c, ph, pw), out (c, h, w), window (ph, pw) or None; returns out."""
    _quilt_native.fold_add(*fold_add_arguments(patches, out, stride, window).values())
    return out


def failing_core_call(*_arguments):
    """Stands in for a native entry of the package: whatever it is given, it makes a real
    failure of the core, a fold with a zero horizontal stride, which panics there."""
    patches, out = np.zeros(4), np.zeros(4)
    _quilt_native.fold_add(address(patches), address(out), 1, 1, 2, 2, 2, 2, 1, 0, None, "f64")


def grid_shape(h, w, ph, pw, sh, sw):
    return (h - ph) // sh + 1, (w - pw) // sw + 1


def grid_of(image, patch, stride):
    """The patch grid's extent on each spatial axis, for any number of axes."""
    return tuple((n - p) // s + 1 for n, p, s in zip(image, patch, stride))


def grid_count(image, patch, stride):
    return int(np.prod(grid_of(image, patch, stride)))


def reference_fold_nd(patches, image, stride, window=None):
    """(L, C, *patch) onto (C, *image), for any number of spatial axes: every element the sum
    from +0.0 of its terms in decreasing patch number, each term patch value times window value
    (the window taken in the patches' dtype), rounded once."""
    count, channels, *patch = patches.shape
    grid = grid_of(image, patch, stride)
    out = np.zeros((channels, *image), patches.dtype)
    terms = patches if window is None else patches * window.astype(patches.dtype)
    for number in reversed(range(count)):
        position = np.unravel_index(number, grid)
        place = tuple(slice(g * step, g * step + size) for g, step, size in zip(position, stride, patch))
        out[(slice(None), *place)] += terms[number]
    return out


def reference_fold(patches, h, w, stride, window=None):
    """The fold as its definition states it: every output element is the sum, from +0.0 in
    decreasing patch number, of the (windowed) patch elements landing on it. Patches beyond the
    grid are not used. Products and sums are rounded in the patches' dtype, one at a time."""
    l, c, ph, pw = patches.shape
    sh, sw = stride
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    out = np.zeros((c, h, w), dtype=patches.dtype)
    for p in reversed(range(min(l, grid_h * grid_w))):
        top, left = (p // grid_w) * sh, (p % grid_w) * sw
        term = patches[p] if window is None else patches[p] * window
        out[:, top : top + ph, left : left + pw] += term
    return out


def bits(array):
    """The array's elements as unsigned integers of the same width: comparing these compares
    results bit for bit (signed zeros and NaN payloads included)."""
    return array.view({4: np.uint32, 8: np.uint64}[array.dtype.itemsize])


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(bits(a), bits(b))


# Quiet NaNs with a payload: no fold produces them, so an output that still holds them was not
# written.
SENTINEL_BITS = {4: 0x7FC0_DEAD, 8: 0x7FF8_0000_DEAD_BEEF}


def sentinel_array(shape, dtype):
    dtype = np.dtype(dtype)
    unsigned = {4: np.uint32, 8: np.uint64}[dtype.itemsize]
    return np.full(shape, SENTINEL_BITS[dtype.itemsize], dtype=unsigned).view(dtype)


def untouched(array):
    return bool(np.all(bits(array) == SENTINEL_BITS[array.dtype.itemsize]))


class GuardedBuffers:
    """Random patches and window and a sentinel-filled output, for calls that must be rejected
    before any of them is read or written; assert_untouched checks all three bit for bit."""

    def __init__(self, rng, patches_shape, out_shape, dtype=np.float64):
        self.patches = random_patches(rng, patches_shape, dtype)
        self.window = random_patches(rng, patches_shape[-2:], dtype)
        self.out = sentinel_array(out_shape, dtype)
        self.patches_before = self.patches.copy()
        self.window_before = self.window.copy()

    def assert_untouched(self):
        assert untouched(self.out)
        assert same_bits(self.patches, self.patches_before)
        assert same_bits(self.window, self.window_before)

    def rejected(self, exception_type, make_call):
        """Runs `make_call`, which must raise exactly `exception_type` and leave every buffer as
        it was; returns the exception."""
        with pytest.raises(BaseException) as info:
            make_call()
        assert type(info.value) is exception_type, repr(info.value)
        self.assert_untouched()
        return info.value


def tracked_objects(arguments):
    """The argument objects of a call and what they hold (an __index__ result, a raised
    exception): the objects whose reference counts the call must leave as they were."""
    objects = list(arguments)
    for argument in arguments:
        if isinstance(argument, Index):
            objects += [held for held in (argument.value, argument.error) if held is not None]
    return objects


def reference_counts(objects):
    # The exceptions an __index__ raised keep their traceback, and through it the __index__
    # frame and its `self`; that reference is the test's own, not the module's.
    for held in objects:
        if isinstance(held, BaseException):
            held.__traceback__ = None
    return [sys.getrefcount(held) for held in objects]


def worker_python_path():
    """PYTHONPATH for another interpreter's processes (a cluster's workers) that must import quilt
    and _quilt_native from where this process did, before what this process's PYTHONPATH holds."""
    import quilt

    paths = [
        os.path.dirname(os.path.dirname(quilt.__file__)),
        os.path.dirname(_quilt_native.__file__),
        os.environ.get("PYTHONPATH", ""),
    ]
    return os.pathsep.join(paths)


def assert_message(exc, message):
    """The exception carries `message` as its one argument, and that is its text."""
    assert exc.args == (message,)
    assert str(exc) == message


def random_patches(rng, shape, dtype):
    return rng.standard_normal(shape).astype(dtype)


def run_python(code, env=None, timeout=120, *, arguments=(), unset=(), helpers=False, stderr_path=None):
    """Runs `code` in a fresh interpreter (the pool and the failure note are per process) and
    returns the completed process, standard output and error as text.

    The child's environment is this process's, less QUILT_BACKTRACE (a backtrace would change
    every failure report) and the names in `unset`, with `env` on top; `arguments` are its
    sys.argv[1:]. With `helpers` the child can import this folder's modules (child_helpers,
    conftest). With `stderr_path` standard error goes to that file (tens of thousands of failure
    reports are no text to hold for a passing test), and the process's stderr is None."""
    full_env = {name: value for name, value in os.environ.items() if name != "QUILT_BACKTRACE" and name not in unset}
    if env:
        full_env.update(env)
    if helpers:
        path = full_env.get("PYTHONPATH")
        full_env["PYTHONPATH"] = TESTS_DIRECTORY + (os.pathsep + path if path else "")
    command = [sys.executable, "-c", code, *map(str, arguments)]
    if stderr_path is None:
        return subprocess.run(command, env=full_env, capture_output=True, text=True, timeout=timeout)
    with open(stderr_path, "w") as stderr:
        return subprocess.run(command, env=full_env, stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=timeout)


def run_python_json(code, env=None, timeout=120, *, last_line=False, **options):
    """run_python, which must exit 0; returns what the child printed, read as JSON (with
    `last_line`, only its last line), and its standard error as text (None with stderr_path)."""
    process = run_python(code, env, timeout, **options)
    if process.returncode != 0:
        stderr_path = options.get("stderr_path")
        stderr = process.stderr if stderr_path is None else Path(stderr_path).read_text()
        pytest.fail(f"the child exited {process.returncode}:\n{stderr[-5000:]}")
    output = process.stdout.splitlines()[-1] if last_line else process.stdout
    return json.loads(output), process.stderr


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


# ---- property tests ---------------------------------------------------------------------------

# "ci" (the default, and what CI runs): a fixed set of examples, the same on every run, no
# deadline (a sanitizer build is many times slower), nothing written to an example database.
# "long" (HYPOTHESIS_PROFILE=long, by hand): many more random examples, failures kept in
# build/hypothesis so that a rerun tries them first.
hypothesis_settings.register_profile(
    "ci",
    derandomize=True,
    max_examples=100,
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
hypothesis_settings.register_profile(
    "long",
    max_examples=3000,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
    database=DirectoryBasedExampleDatabase(os.path.join(os.path.dirname(__file__), "..", "..", "build", "hypothesis")),
)
hypothesis_settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or "ci")


# ---- runs under AddressSanitizer ------------------------------------------------------------


def sanitizer_runtime_loaded():
    """Whether this interpreter runs with the AddressSanitizer runtime preloaded (the
    test-python-asan stage)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


UNDER_SANITIZER = sanitizer_runtime_loaded()


# ---- what the process can do ---------------------------------------------------------------

# Some tests need more of the system than running code: a fork of a process whose threads run,
# or an address-space limit that the process's allocations meet. A process emulator (qemu-user,
# which runs the aarch64 wheel's tests) gives neither: its child of such a fork stops on an
# assertion of its own, and it reserves the guest's address space up front, beyond any limit.
# Each feature is tried once, in a fresh interpreter, when a test that needs it is collected.
FEATURE_PROBES = {
    "fork_with_threads": (
        "a fork of a process whose threads run, the child starting threads",
        r"""
import os, threading
stop = threading.Event()
waiting = threading.Thread(target=stop.wait)
waiting.start()
pid = os.fork()
if pid == 0:
    started = threading.Thread(target=lambda: None)
    started.start()
    started.join()
    os._exit(0)
_, status = os.waitpid(pid, 0)
stop.set()
waiting.join()
raise SystemExit(0 if status == 0 else 1)
""",
    ),
    "address_space_limit": (
        "an address-space limit (RLIMIT_AS) that the process's allocations meet",
        r"""
import resource, threading
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
room = bytearray(16 * 2**20)
thread = threading.Thread(target=lambda: None)
thread.start()
thread.join()
try:
    beyond = bytearray(512 * 2**20)
except MemoryError:
    raise SystemExit(0)
raise SystemExit(1)
""",
    ),
}
_feature_results = {}


def has_feature(name):
    """Whether this machine gives the feature (FEATURE_PROBES), tried once per session."""
    if name not in _feature_results:
        try:
            _feature_results[name] = run_python(FEATURE_PROBES[name][1], timeout=60).returncode == 0
        except subprocess.TimeoutExpired:
            _feature_results[name] = False
    return _feature_results[name]


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_sanitizer(reason): the test cannot run with the AddressSanitizer runtime "
        "preloaded; it is skipped there, with the reason",
    )
    config.addinivalue_line(
        "markers",
        "needs(feature): the test needs a feature of FEATURE_PROBES; it is skipped "
        "where a probe finds it missing, with the reason",
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if UNDER_SANITIZER and marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "")
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {reason}"))
            # Not probed for either: a probe that fills the address space, say, is itself a
            # sanitizer report there.
            continue
        for marker in item.iter_markers("needs"):
            feature = marker.args[0]
            if not has_feature(feature):
                item.add_marker(pytest.mark.skip(reason=f"not given by this machine: {FEATURE_PROBES[feature][0]}"))
