"""The public functions of quilt under the inputs users and clusters bring: a native failure is
an ordinary quilt.NativeError wherever it happens (a scheduler's worker stops at Exception), an
empty batch axis gives an empty result, masked arrays are refused rather than their masks
dropped, warnings name the caller's line, and sliding_window is reconstruct of all of fn's
outputs over random geometries, layouts and batch axes.
"""

import textwrap
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quilt
from conftest import run_python, same_bits, worker_python_path
from test_sliding_window import nd_expected

# (name, a small call of each public function that reaches the native core)
NATIVE_CALLS = {
    "fold": "quilt.fold(np.ones((9, 2, 4, 4)), (8, 8), 2)",
    "reconstruct": "quilt.reconstruct(np.ones((9, 2, 4, 4)), (8, 8), 2)",
    "coverage": "quilt.coverage((8, 8), 4, 2)",
    "unfold": "quilt.unfold(np.ones((2, 8, 8)), 4, 2)",
    "overlap_add": "quilt.overlap_add(np.ones((5, 8)), 2)",
    "sliding_window": "quilt.sliding_window(lambda b: b, np.ones((1, 64, 64)), 8)",
    "volume fold": "quilt.fold(np.ones((8, 1, 2, 2, 2)), (4, 4, 4), 2)",
}

# The pool cannot start its threads with a 1 TiB minimum stack: every call that needs it fails
# in the native core, as a real failure would.
FAILING_POOL = {"QUILT_MIN_STACK": str(2**40)}


def test_a_native_failure_in_any_public_function_is_a_quilt_native_error():
    code = "import numpy as np, quilt\n" + "".join(
        textwrap.dedent(f"""
        try:
            {call}
        except Exception as error:
            print({name!r}, type(error).__name__, type(error.__cause__).__name__)
        except BaseException as error:
            print({name!r}, "not an Exception:", type(error).__name__)
        else:
            print({name!r}, "no error")
        """)
        for name, call in NATIVE_CALLS.items()
    )
    done = run_python(code, env=FAILING_POOL)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{name} NativeError NativePanic" for name in NATIVE_CALLS], done.stdout


def test_a_native_failure_in_an_ordinary_cluster_task_reaches_the_client():
    pytest.importorskip("distributed")
    # A NativePanic (a BaseException) left the worker's task unreported and the client waiting
    # for ever; a hang ends in run_python's timeout, failing the test.
    calls = {name: NATIVE_CALLS[name] for name in ("fold", "reconstruct", "sliding_window")}
    code = f"""
import logging
import distributed, numpy as np
import quilt

env = {{**{FAILING_POOL!r}, "PYTHONPATH": {worker_python_path()!r}}}
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None, env=env,
                              silence_logs=logging.CRITICAL) as cluster, \\
        distributed.Client(cluster) as client:
    for name, call in {calls!r}.items():
        future = client.submit(eval, "(lambda: " + call + ")()",
                               {{"np": np, "quilt": quilt}}, pure=False)
        try:
            future.result(timeout=60)
        except quilt.NativeError as error:
            print(name, "NativeError", "thread pool" in str(error))
        except Exception as error:
            print(name, type(error).__name__, error)
        else:
            print(name, "no error")
"""
    done = run_python(code, timeout=150)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{name} NativeError True" for name in calls], done.stdout


# ---- empty batch axes ----------------------------------------------------------------------

# (id, a call of a public function on `count` images: count -> result)
BATCHED_CALLS = [
    ("fold", lambda count: quilt.fold(np.ones((count, 9, 2, 4, 4)), (8, 8), 2)),
    ("reconstruct, volume", lambda count: quilt.reconstruct(np.ones((count, 8, 1, 2, 2, 2)), (4, 4, 4), 2)),
    (
        "reconstruct, channels last",
        lambda count: quilt.reconstruct(np.ones((3, count, 9, 4, 4, 2)), (8, 8), 2, channel_axis=-1),
    ),
    ("fold, signal, no channel axis", lambda count: quilt.fold(np.ones((count, 5, 4)), (12,), (2,), channel_axis=None)),
    ("unfold", lambda count: quilt.unfold(np.ones((count, 2, 8, 8)), 4, 2, padding=1)),
    ("unfold, channels last", lambda count: quilt.unfold(np.ones((count, 8, 8, 3), np.float32), 4, 2, channel_axis=-1)),
    ("overlap_add", lambda count: quilt.overlap_add(np.ones((count, 2, 5, 8)), 2)),
    ("sliding_window", lambda count: quilt.sliding_window(lambda b: b * 2, np.ones((count, 2, 16, 16)), 4, 2)),
    (
        "sliding_window, volume, channels last",
        lambda count: quilt.sliding_window(
            lambda b: b[..., :1], np.ones((count, 6, 6, 6, 2)), (3, 3, 3), 2, channel_axis=-1
        ),
    ),
]


@pytest.mark.parametrize("call", [case[1] for case in BATCHED_CALLS], ids=[case[0] for case in BATCHED_CALLS])
def test_an_empty_batch_axis_gives_an_empty_result_of_the_same_layout(call):
    full = call(2)
    empty = call(0)
    zero_axis = next(axis for axis, extent in enumerate(empty.shape) if extent == 0)
    assert empty.shape == (*full.shape[:zero_axis], 0, *full.shape[zero_axis + 1 :])
    assert empty.dtype == full.dtype


# ---- masked arrays -------------------------------------------------------------------------

MASKED = np.ma.masked_array(np.ones((9, 2, 4, 4)), mask=np.zeros((9, 2, 4, 4), bool))

# (id, a call with a masked array somewhere, the argument named)
MASKED_CALLS = [
    ("fold patches", lambda: quilt.fold(MASKED, (8, 8), 2), "patches"),
    ("reconstruct patches", lambda: quilt.reconstruct(MASKED, (8, 8), 2), "patches"),
    ("fold window", lambda: quilt.fold(MASKED.data, (8, 8), 2, window=np.ma.ones((4, 4))), "window"),
    ("fold out", lambda: quilt.fold(MASKED.data, (8, 8), 2, out=np.ma.zeros((2, 8, 8))), "out"),
    ("unfold image", lambda: quilt.unfold(np.ma.ones((2, 8, 8)), 4, 2), "image"),
    ("unfold out", lambda: quilt.unfold(np.ones((2, 8, 8)), 4, 2, out=np.ma.zeros(MASKED.shape)), "out"),
    ("overlap_add frames", lambda: quilt.overlap_add(np.ma.ones((5, 8)), 2), "frames"),
    ("coverage window", lambda: quilt.coverage((8, 8), 4, 2, window=np.ma.ones((4, 4))), "window"),
    ("sliding_window image", lambda: quilt.sliding_window(lambda b: b, np.ma.ones((1, 8, 8)), 4), "image"),
]


@pytest.mark.parametrize("call, name", [case[1:] for case in MASKED_CALLS], ids=[case[0] for case in MASKED_CALLS])
def test_a_masked_array_is_refused_rather_than_its_mask_dropped_or_kept(call, name):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith(f"{name}: a masked array's mask would be"), message
    assert ("filled(" if name != "out" else "plain numpy.ndarray") in message, message


# ---- warnings ------------------------------------------------------------------------------

# (id, a call that warns that its array looks channels-last)
WARNING_CALLS = [
    ("unfold", lambda: quilt.unfold(np.ones((32, 32, 3)), 3, 1)),
    ("unfold, fast path shape", lambda: quilt.unfold(np.ones((64, 64, 3), np.float32), 2, 2)),
    ("reconstruct", lambda: quilt.reconstruct(np.ones((16, 8, 8, 3)), (32, 32), 8)),
    ("fold, volume", lambda: quilt.fold(np.ones((8, 6, 6, 4, 2)), (12, 12, 4), (6, 6, 2))),
    ("sliding_window", lambda: quilt.sliding_window(lambda b: b, np.ones((32, 32, 3)), 3)),
]


@pytest.mark.parametrize("call", [case[1] for case in WARNING_CALLS], ids=[case[0] for case in WARNING_CALLS])
def test_a_warning_names_the_callers_line_not_quilts(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert [w.category for w in caught] == [UserWarning], [str(w.message) for w in caught]
    assert caught[0].filename == __file__, caught[0].filename
    assert "channel_axis=-1" in str(caught[0].message)


def test_patches_of_many_channels_and_few_elements_are_not_warned_about():
    # Feature maps: 16 channels of 4 x 4 patches are channels first as they stand.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quilt.reconstruct(np.ones((16, 16, 4, 4)), (16, 16), 4)


# ---- messages ------------------------------------------------------------------------------

IMAGE = np.ones((3, 32, 32))

# (id, a bad call, exception, the start of its message or words in it)
MESSAGES = [
    (
        "1-D stride",
        lambda: quilt.reconstruct(np.ones((5, 1, 4)), (12,), stride="a"),
        TypeError,
        "stride: expected an int or a sequence of one int, got 'a'",
    ),
    (
        "0-d window",
        lambda: quilt.fold(np.ones((4, 1, 2, 2)), (4, 4), 2, window=np.float64(1)),
        ValueError,
        "window: expected an array of the patch's shape, with 1 to 3 axes, got 0",
    ),
    (
        "ragged window",
        lambda: quilt.fold(np.ones((4, 1, 2, 2)), (4, 4), 2, window=[[1, 2], [3]]),
        ValueError,
        "window: expected an array of the patch's shape, got a ragged sequence",
    ),
    (
        "image_size as the image's shape",
        lambda: quilt.fold(quilt.unfold(IMAGE, 8, 8), IMAGE.shape, 8),
        ValueError,
        "image_size: expected the spatial size only (h, w), got (3, 32, 32)",
    ),
    (
        "channels-last patches of the wrong count",
        lambda: quilt.reconstruct(np.ones((16, 32, 32, 3)), (64, 64), 32),
        ValueError,
        "pass channel_axis=-1",
    ),
    (
        "padding past NumPy's sizes",
        lambda: quilt.fold(np.ones((1, 1, 2, 2)), (4, 4), 2, padding=2**40),
        ValueError,
        "padding: the padded canvas (1 x 2199023255556 x 2199023255556 elements",
    ),
    (
        "padding past the machine's memory",
        lambda: quilt.unfold(np.ones((1, 4, 4)), 2, 2, padding=2**20),
        MemoryError,
        "padding: the zero-padded image (1 x 2097156 x 2097156 elements of 8 bytes",
    ),
]


@pytest.mark.parametrize("call, kind, words", [case[1:] for case in MESSAGES], ids=[case[0] for case in MESSAGES])
def test_a_bad_call_says_what_to_pass(call, kind, words):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the channels-last warning, checked above
        with pytest.raises(kind) as info:
            call()
    assert words in str(info.value), str(info.value)


# ---- sliding_window over random calls ------------------------------------------------------


@st.composite
def sliding_calls(draw):
    axes = draw(st.integers(1, 3))
    spatial = tuple(draw(st.lists(st.integers(1, 9 if axes < 3 else 6), min_size=axes, max_size=axes)))
    # Padding up to past the patch: grid rows that reach only padding lead the grid.
    padding = tuple(draw(st.integers(0, 4)) for _ in range(axes))
    patch = tuple(draw(st.integers(1, extent + 2 * pad)) for extent, pad in zip(spatial, padding))
    stride = tuple(draw(st.integers(1, size + 2)) for size in patch)
    channel_axis = draw(st.sampled_from([0, -1, None]))
    channels = 1 if channel_axis is None else draw(st.integers(1, 3))
    batch = tuple(draw(st.lists(st.integers(0, 2), max_size=2)))
    kind = draw(
        st.sampled_from(
            ["same channels", "in place", "other channels", "float32"]
            if channel_axis is not None
            else ["same channels", "in place", "float32"]
        )
    )
    dtype = draw(st.sampled_from([np.float64, np.float32, np.uint8]))
    return dict(
        axes=axes,
        spatial=spatial,
        padding=padding,
        patch=patch,
        stride=stride,
        channel_axis=channel_axis,
        channels=channels,
        batch=batch,
        kind=kind,
        dtype=dtype,
        batch_size=draw(st.integers(1, 12)),
        window=draw(st.booleans()),
        seed=draw(st.integers(0, 2**16)),
    )


def _fn(kind, channel_axis):
    axis = 1 if channel_axis == 0 else -1

    def fn(batch):
        values = batch.astype(np.float64)
        if kind == "in place" and batch.dtype.kind == "f":
            batch *= 3
            return batch
        if kind == "other channels":
            return np.concatenate([values, values.sum(axis=axis, keepdims=True) - 1], axis=axis)
        return (values * 3).astype(np.float32 if kind == "float32" else np.float64)

    return fn


@given(sliding_calls())
def test_sliding_window_is_reconstruct_of_all_outputs_for_any_call(call):
    rng = np.random.default_rng(call["seed"])
    channel_axis = call["channel_axis"]
    one = (
        call["spatial"]
        if channel_axis is None
        else (call["channels"], *call["spatial"])
        if channel_axis == 0
        else (*call["spatial"], call["channels"])
    )
    image = (rng.random((*call["batch"], *one)) * 9).astype(call["dtype"])
    window = quilt.window("hann", call["patch"]) if call["window"] else None
    fn = _fn(call["kind"], channel_axis)
    result = quilt.sliding_window(
        fn,
        image,
        call["patch"],
        call["stride"],
        batch_size=call["batch_size"],
        window=window,
        fill=np.nan,
        channel_axis=channel_axis,
        padding=call["padding"],
    )
    if 0 in call["batch"]:
        assert result.size == 0 and result.shape[: len(call["batch"])] == call["batch"]
        return
    expected = nd_expected(
        image,
        fn,
        call["patch"],
        call["stride"],
        call["padding"],
        channel_axis,
        None if window is None else window.astype(result.dtype),
        np.nan,
    )
    assert same_bits(result, expected)
