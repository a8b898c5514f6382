"""Property tests (Hypothesis): fold_add against models written from the definitions, over
generated inputs.

- Results: random grid geometries, both element types, with and without a window, surplus
  patches: bit for bit the NumPy reference fold.
- Too few patches, and patches larger than the image: a row-by-row model of the gather in
  unsigned 64-bit arithmetic predicts the failure (lowest failing row, its first failing term)
  or the result, and which output elements hold what afterwards.
- Argument binding: random mixes of positional and keyword arguments (real, unknown and
  repeated names, missing ones, integers in every accepted and rejected form) against a
  reference binder that follows the entry point's rules; the same exception type and message,
  buffers untouched on every error, and the reference counts of the argument objects unchanged.

The example counts come from the Hypothesis profile chosen in conftest.py ("ci" by default;
HYPOTHESIS_PROFILE=long for a long run by hand).
"""

import ctypes
import functools
import operator

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st

import _quilt_native
from conftest import (
    Index,
    address,
    fold_add_arguments,
    grid_shape,
    reference_counts,
    reference_fold,
    same_bits,
    sentinel_array,
    tracked_objects,
    untouched,
)

fold_add = _quilt_native.fold_add

U64 = 2**64
DTYPES = {"f32": np.float32, "f64": np.float64}


# ---- inputs ----------------------------------------------------------------------------------


def values_of_style(style, seed, shape, dtype):
    """Patch or window values: `style` picks what kind of arithmetic the sums exercise."""
    rng = np.random.default_rng(seed)
    info = np.finfo(dtype)
    if style == "normal":
        return rng.standard_normal(shape).astype(dtype)
    if style == "small integers":  # exact sums: any misplaced or missing term shows
        return rng.integers(-8, 9, shape).astype(dtype)
    if style == "cancellation":  # wildly different magnitudes: the summation order shows
        magnitudes = rng.choice(np.array([1e-8, 1.0, 1e8, 1e16, -1e16, -1e8], dtype=np.float64), shape)
        return (magnitudes * rng.uniform(0.5, 2, shape)).astype(dtype)
    # Values at the edges: signed zeros, subnormals (no flush to zero), the largest finite
    # value (sums overflow to infinity) and infinities (inf - inf makes the default NaN).
    special = np.array(
        [
            0.0,
            -0.0,
            info.smallest_subnormal,
            -info.smallest_subnormal,
            info.tiny,
            info.max,
            -info.max,
            np.inf,
            -np.inf,
            1.0,
            -3.5,
        ],
        dtype=dtype,
    )
    return rng.choice(special, shape)


VALUE_STYLES = st.sampled_from(["normal", "small integers", "cancellation", "special"])


@st.composite
def geometries(draw, max_side=24):
    """c, h, w, ph, pw, sh, sw with ph <= h and 1 <= pw <= w (w = 0 is an internal failure)."""
    c = draw(st.integers(0, 3))
    ph = draw(st.integers(0, 6))
    pw = draw(st.integers(0, 6))
    h = draw(st.integers(ph, ph + max_side))
    w = draw(st.integers(max(pw, 1), max(pw, 1) + max_side))
    sh = draw(st.integers(1, 8))
    sw = draw(st.integers(1, 8))
    return c, h, w, ph, pw, sh, sw


def fold_call(patches, out, l, geometry, window_argument, dtype_name):
    c, h, w, ph, pw, sh, sw = geometry
    return fold_add(address(patches), address(out), l, c, ph, pw, h, w, sh, sw, window_argument, dtype_name)


# ---- results against the NumPy reference ----------------------------------------------------


@given(
    geometry=geometries(),
    dtype_name=st.sampled_from(sorted(DTYPES)),
    window_kind=st.sampled_from(["none", "window", "address 0"]),
    surplus=st.integers(0, 3),
    style=VALUE_STYLES,
    window_style=VALUE_STYLES,
    seed=st.integers(0, 2**32 - 1),
)
def test_result_is_the_reference_fold(geometry, dtype_name, window_kind, surplus, style, window_style, seed):
    c, h, w, ph, pw, sh, sw = geometry
    dtype = DTYPES[dtype_name]
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    patches = values_of_style(style, seed, (grid_h * grid_w + surplus, c, ph, pw), dtype)
    window = values_of_style(window_style, seed + 1, (ph, pw), dtype)
    window_argument = {"none": None, "window": address(window), "address 0": 0}[window_kind]
    patches_before, window_before = patches.copy(), window.copy()
    out = sentinel_array((c, h, w), dtype)

    assert fold_call(patches, out, len(patches), geometry, window_argument, dtype_name) is None

    with np.errstate(all="ignore"):
        expected = reference_fold(patches, h, w, (sh, sw), window if window_kind == "window" else None)
    assert same_bits(out, expected)
    assert same_bits(patches, patches_before) and same_bits(window, window_before)


# ---- a literal model of the gather ----------------------------------------------------------


def covering_range(pos, k, s, count):
    """Grid positions along one axis whose patch covers `pos`, as (lo, hi); count is taken
    modulo 2**64 like every size of the module, so a wrapped count of 0 bounds nothing."""
    lo = -(-max(0, pos + 1 - k) // s)
    hi = min((count - 1) % U64, pos // s)
    return lo, hi


def model_fold(patches_flat, window_flat, l, c, h, w, ph, pw, sh, sw, dtype):
    """Rows in increasing order, each element's terms in decreasing patch number, every index
    computed exactly and checked against the view it reads. Returns (rows, failure): the rows
    computed up to the lowest failing row (that row holding its elements before the failing
    column), and (row, column, message prefix, index) of the failure, or None."""
    grid_h = ((h - ph) % U64 // sh + 1) % U64
    grid_w = ((w - pw) % U64 // sw + 1) % U64
    patches_length = l * c * ph * pw
    zero = dtype(0.0)
    rows = []
    for i in range(c * h):
        ch, y = divmod(i, h)
        py_lo, py_hi = covering_range(y, ph, sh, grid_h)
        row = []
        for x in range(w):
            px_lo, px_hi = covering_range(x, pw, sw, grid_w)
            total = zero
            for py in range(py_hi, py_lo - 1, -1):
                for px in range(px_hi, px_lo - 1, -1):
                    ky, kx = y - py * sh, x - px * sw
                    index = (py * grid_w + px) * (c * ph * pw) + ch * (ph * pw) + ky * pw + kx
                    if index >= patches_length:
                        prefix = f"index out of bounds: the len is {patches_length} but the index is "
                        rows.append(row)
                        return rows, (i, x, prefix, index)
                    value = patches_flat[index]
                    if window_flat is not None:
                        value = value * window_flat[ky * pw + kx]
                    total = total + value
            row.append(total)
        rows.append(row)
    return rows, None


@st.composite
def failing_or_oversized(draw):
    """Geometries the NumPy reference does not cover: fewer patches than grid positions, and
    patches taller or wider than the image (the grid sizes then wrap modulo 2**64)."""
    c = draw(st.integers(1, 3))
    ph = draw(st.integers(1, 5))
    pw = draw(st.integers(1, 5))
    h = draw(st.integers(1, 12))
    w = draw(st.integers(1, 9))
    sh = draw(st.integers(1, 4))
    sw = draw(st.integers(1, 4))
    if ph <= h and pw <= w:
        grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
        l = grid_h * grid_w - draw(st.integers(1, grid_h * grid_w))
    else:
        l = draw(st.integers(0, 12))
    return l, (c, h, w, ph, pw, sh, sw)


@given(
    case=failing_or_oversized(),
    dtype_name=st.sampled_from(sorted(DTYPES)),
    with_window=st.booleans(),
    seed=st.integers(0, 2**32 - 1),
)
def test_model_of_the_gather(case, dtype_name, with_window, seed):
    l, geometry = case
    c, h, w, ph, pw, sh, sw = geometry
    dtype = DTYPES[dtype_name]
    rng = np.random.default_rng(seed)
    patches = rng.integers(-8, 9, (max(l, 1), c, ph, pw)).astype(dtype)
    window = rng.integers(-3, 4, (ph, pw)).astype(dtype)
    out = sentinel_array((c, h, w), dtype)

    rows, failure = model_fold(
        patches.reshape(-1), window.reshape(-1) if with_window else None, l, c, h, w, ph, pw, sh, sw, dtype
    )
    note(f"model failure: {failure}")
    try:
        fold_call(patches, out, l, geometry, address(window) if with_window else None, dtype_name)
    except BaseException as error:  # NativePanic is a BaseException
        outcome = error
    else:
        outcome = None

    flat_rows = out.reshape(c * h, w)
    if failure is None:
        assert outcome is None, repr(outcome)
        assert same_bits(flat_rows, np.array(rows, dtype=dtype).reshape(c * h, w))
        return
    failing_row, failing_column, prefix, index = failure
    assert type(outcome).__name__ == "NativePanic", repr(outcome)
    message = str(outcome)
    if index < U64:
        assert message == prefix + str(index)
    else:
        # A term whose exact index needs more than 64 bits fails like any index outside the
        # view; it never reads the wrapped one.
        assert message.startswith(prefix), message
    # Rows below the lowest failing row are complete; that row holds its elements before the
    # failing column and keeps its old contents from there on. Later rows depend on timing.
    for i in range(failing_row):
        assert same_bits(flat_rows[i], np.array(rows[i], dtype=dtype))
    written = np.array(rows[failing_row], dtype=dtype)
    assert same_bits(flat_rows[failing_row, :failing_column], written)
    assert untouched(flat_rows[failing_row, failing_column:])


def test_model_agrees_with_the_reference_fold():
    # The model must itself be right where the NumPy reference applies, or the test above proves
    # nothing: one geometry with overlaps, gaps, a window and surplus patches.
    c, h, w, ph, pw, sh, sw = 2, 9, 11, 3, 2, 2, 3
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    rng = np.random.default_rng(5)
    patches = rng.standard_normal((grid_h * grid_w + 2, c, ph, pw))
    window = rng.standard_normal((ph, pw))
    rows, failure = model_fold(
        patches.reshape(-1), window.reshape(-1), len(patches), c, h, w, ph, pw, sh, sw, np.float64
    )
    assert failure is None
    expected = reference_fold(patches, h, w, (sh, sw), window)
    assert same_bits(np.array(rows).reshape(c, h, w), expected)


# ---- argument binding against a reference binder ----------------------------------------------

PARAMETER_NAMES = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype")

# The valid call every example starts from: 9 patches of 2 x 2 x 3 on a 2 x 4 x 5 image.
C, H, W, PH, PW, SH, SW = 2, 4, 5, 2, 3, 1, 1
L = ((H - PH) // SH + 1) * ((W - PW) // SW + 1)
UNKNOWN_NAMES = ["kernel", "DTYPE", "dtype ", "é", "patches", "L", "out"]


class IntWithOtherIndex(int):
    """An int subclass: its int value counts, never what its __index__ says."""

    def __index__(self):
        return 12345


class TextSubclass(str):
    pass


class TypeErrorSubclass(TypeError):
    pass


class Stop(BaseException):
    pass


def interpreter_error(action):
    try:
        action()
    except BaseException as error:
        return error
    raise AssertionError("no error")


_as_unsigned = ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(("PyLong_AsUnsignedLongLong", ctypes.pythonapi))


def overflow(value):
    """The interpreter's own OverflowError expectation for an out-of-range integer."""
    return ("error", OverflowError, str(interpreter_error(lambda: _as_unsigned(value))), None, None)


def not_an_integer(name, value):
    return ("error", TypeError, str(interpreter_error(lambda: operator.index(value))), None, name)


# An argument form: (what the call receives, what the reference binder expects of it). The
# expectation is ("value", v); ("absent",) for a window address of None or 0; ("late", type,
# message) for an error found after the conversions; or ("error", type, message or None, the
# very object expected or None, the parameter name the message starts with or None).
@functools.cache
def integer_forms(name, value):
    """The good and the bad forms of an integer argument, as two lists of strategies (made once:
    building strategies costs more than drawing from them)."""
    good = [
        st.just((value, ("value", value))),
        st.builds(lambda: (Index(value), ("value", value))),
        st.builds(lambda: (IntWithOtherIndex(value), ("value", value))),
        st.builds(lambda: (np.int64(value), ("value", value))),
        st.builds(lambda: (np.uint64(value), ("value", value))),
    ]
    if value in (0, 1):
        good.append(st.just((bool(value), ("value", value))))
    not_integers = [1.5, "3", b"3", [3], 2j]
    if name == "kernel_ptr":
        good += [st.just((None, ("absent",))), st.just((0, ("absent",)))]
    else:
        not_integers.append(None)
    bad = [
        st.integers(-(2**70), -1).map(lambda v: (v, overflow(v))),
        st.integers(U64, 2**80).map(lambda v: (v, overflow(v))),
        st.integers(-(2**20), -1).map(lambda v: (Index(v), overflow(v))),
        st.sampled_from(not_integers).map(lambda v: (v, not_an_integer(name, v))),
        st.sampled_from([2.5, "3", None]).map(
            lambda v: (
                Index(v),
                ("error", TypeError, f"__index__ returned non-int (type {type(v).__name__})", None, name),
            )
        ),
        st.builds(lambda: TypeError("no index today")).map(
            lambda e: (Index(error=e), ("error", TypeError, "no index today", None, name))
        ),
        st.sampled_from([TypeErrorSubclass, KeyError, OverflowError, ValueError, Stop])
        .map(lambda kind: kind(f"raised by __index__ of {name}"))
        .map(lambda e: (Index(error=e), ("error", type(e), None, e, None))),
    ]
    return good, bad


DTYPE_GOOD = [st.just(("f64", ("value", "f64"))), st.builds(lambda: (TextSubclass("f64"), ("value", "f64")))]
DTYPE_BAD = [
    st.sampled_from(
        [
            ("F64", '"F64"'),
            ("f64 ", '"f64 "'),
            ("", '""'),
            ("f6\n4", '"f6\\n4"'),
            ('f"64', '"f\\"64"'),
            ("f6\\4", '"f6\\\\4"'),
            ("float64", '"float64"'),
        ]
    ).map(lambda pair: (pair[0], ("late", ValueError, 'dtype must be "f32" or "f64", got ' + pair[1]))),
    st.sampled_from([(b"f64", "bytes"), (None, "NoneType"), (64, "int"), (["f64"], "list")]).map(
        lambda pair: (pair[0], ("error", TypeError, f"'{pair[1]}' object cannot be converted to 'str'", None, "dtype"))
    ),
    st.sampled_from(["f6\udc80", "\ud800"]).map(
        lambda text: (
            text,
            ("error", UnicodeEncodeError, str(interpreter_error(lambda: text.encode("utf-8"))), None, None),
        )
    ),
]


class Buffers:
    """One set of buffers for every example (their addresses are part of the strategies); each
    example starts with a sentinel-filled output."""

    def __init__(self):
        rng = np.random.default_rng(3)
        self.patches = rng.standard_normal((L, C, PH, PW))
        self.window = rng.standard_normal((PH, PW))
        self.out = sentinel_array((C, H, W), np.float64)
        self.blank = self.out.copy()

    def reset(self):
        self.out[...] = self.blank
        return self

    def values(self):
        return fold_add_arguments(self.patches, self.out, (SH, SW), self.window)


SCENARIOS = ["valid", "bad arguments", "binding"]


BUFFERS = Buffers()


@st.composite
def argument_mixes(draw, values, scenario):
    """(args, kwargs, forms): the call's positional and keyword arguments, and the form of each
    parameter's argument by name. "valid": every argument good, bound cleanly; "bad arguments":
    one to three bad ones, bound cleanly; "binding": surplus, unknown, repeated and missing
    arguments mixed in, now and then a bad one."""
    bad_names = set()
    if scenario == "bad arguments":
        bad_names = set(draw(st.lists(st.sampled_from(PARAMETER_NAMES), min_size=1, max_size=3)))
    elif scenario == "binding":
        bad_names = {name for name in PARAMETER_NAMES if draw(st.integers(0, 9)) == 0}
    size_overflow = draw(st.integers(0, 3)) == 0

    forms = {}
    for name in PARAMETER_NAMES:
        if name == "dtype":
            good, bad = DTYPE_GOOD, DTYPE_BAD
        elif size_overflow and name in ("l", "c"):
            good, bad = integer_forms(name, 2**32)
        else:
            good, bad = integer_forms(name, values[name])
        forms[name] = draw(st.one_of(bad if name in bad_names else good))

    binding = scenario == "binding"
    positional_count = draw(st.integers(0, 14 if binding else 12))
    args = [forms[name][0] for name in PARAMETER_NAMES[:positional_count]]
    args += [object() for _ in range(positional_count - len(PARAMETER_NAMES))]
    keyword_names = [name for name in PARAMETER_NAMES[positional_count:] if not binding or draw(st.integers(0, 5)) != 0]
    repeated = unknown = []
    if binding:
        repeated = [name for name in PARAMETER_NAMES[:positional_count] if draw(st.integers(0, 11)) == 0]
        unknown = [key for key in UNKNOWN_NAMES if draw(st.integers(0, 11)) == 0]
    keys = draw(st.permutations(keyword_names + repeated + unknown))
    kwargs = {key: forms[key][0] if key in forms else object() for key in keys}
    return args, kwargs, forms


def reference_binder(args, kwargs, forms):
    """The outcome the entry point must give: ("ok", window present) or (type, message, the
    very exception object or None)."""
    n = len(args)
    if n > 12:
        return TypeError, f"fold_add() takes 12 positional arguments but {n} were given", None
    bound = set(PARAMETER_NAMES[:n])
    for key in kwargs:
        if key not in PARAMETER_NAMES:
            return TypeError, f"fold_add() got an unexpected keyword argument '{key}'", None
        if key in bound:
            return TypeError, f"fold_add() got multiple values for argument '{key}'", None
        bound.add(key)
    missing = [name for name in PARAMETER_NAMES if name not in bound]
    if missing:
        quoted = [f"'{name}'" for name in missing]
        if len(quoted) == 1:
            listed = quoted[0]
        elif len(quoted) == 2:
            listed = " and ".join(quoted)
        else:
            listed = ", ".join(quoted[:-1]) + ", and " + quoted[-1]
        word = "argument" if len(missing) == 1 else "arguments"
        return (TypeError, f"fold_add() missing {len(missing)} required positional {word}: {listed}", None)

    late = None
    converted = {}
    for name in PARAMETER_NAMES:
        expectation = forms[name][1]
        if expectation[0] == "error":
            _, kind, message, same_object, prefix = expectation
            if prefix is not None:
                message = f"argument '{prefix}': {message}"
            return kind, message, same_object
        if expectation[0] == "late":
            late = expectation[1:]
        converted[name] = expectation[1] if expectation[0] == "value" else None
    if converted["l"] * converted["c"] >= U64:
        return ValueError, "patches size overflow", None
    if late is not None:
        return (*late, None)
    return "ok", converted["kernel_ptr"] is not None


def check_outcome(outcome, expected, buffers):
    if expected[0] == "ok":
        assert outcome is None, repr(outcome)
        window = buffers.window if expected[1] else None
        assert same_bits(buffers.out, reference_fold(buffers.patches, H, W, (SH, SW), window))
        return
    kind, message, same_object = expected
    assert type(outcome) is kind, repr(outcome)
    if same_object is not None:
        assert outcome is same_object
    if message is not None:
        assert str(outcome) == message
        if kind in (TypeError, ValueError) and same_object is None:
            assert outcome.args == (message,)
    assert untouched(buffers.out)


@pytest.mark.parametrize("scenario", SCENARIOS)
@given(data=st.data())
def test_argument_binding_matches_the_reference_binder(scenario, data):
    buffers = BUFFERS.reset()
    args, kwargs, forms = data.draw(argument_mixes(buffers.values(), scenario))
    expected = reference_binder(args, kwargs, forms)
    note(f"expected: {expected!r}")
    objects = tracked_objects([*args, *kwargs.values()])
    counts_before = reference_counts(objects)
    patches_before = buffers.patches.copy()

    outcome = None
    try:
        result = fold_add(*args, **kwargs)
    except BaseException as error:
        outcome = error
    else:
        assert result is None

    check_outcome(outcome, expected, buffers)
    assert same_bits(buffers.patches, patches_before)
    del outcome
    assert reference_counts(objects) == counts_before
