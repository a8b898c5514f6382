"""What the quilt package rejects: every such call raises an ordinary exception naming the facts
(never NativePanic), reaches no native call and leaves `out`, the patches and the window as they
were."""

import tracemalloc

import numpy as np
import pytest

import quilt
import quilt_reference as ref
from conftest import GuardedBuffers, random_patches, same_bits, sentinel_array, untouched

native_calls = ref.native_calls  # the fixture, under its name here

IMAGE, PATCH, STRIDE = (9, 11), (3, 3), 2  # a 4 x 5 grid: 20 patches
C = 2
PATCHES_SHAPE = (20, C, *PATCH)
OUT_SHAPE = (C, *IMAGE)


@pytest.fixture(params=[np.float32, np.float64], ids=["f32", "f64"])
def guarded(rng, request):
    return GuardedBuffers(rng, PATCHES_SHAPE, OUT_SHAPE, request.param)


def check_rejected(guarded, native_calls, expected, call, *facts):
    ref.raises(expected, call, *facts)
    guarded.assert_untouched()
    assert native_calls == []


# ---- the arguments --------------------------------------------------------------------------


def fold_with(g, **changes):
    arguments = dict(patches=g.patches, image_size=IMAGE, stride=STRIDE, window=g.window, out=g.out)
    arguments.update(changes)
    return lambda: quilt.fold(**arguments)


# (id, changes to a valid call, expected exception, facts its message must carry)
ARGUMENT_ERRORS = [
    ("one patch short", lambda g: dict(patches=g.patches[:19]), ValueError, ["patches", 20, 19]),
    (
        "one patch too many",
        lambda g: dict(patches=np.concatenate([g.patches, g.patches[:1]])),
        ValueError,
        ["patches", 20, 21],
    ),
    ("patch taller than image", lambda g: dict(image_size=(2, 11), out=None), ValueError, [3, 2]),
    ("patch wider than image", lambda g: dict(image_size=(9, 2), out=None), ValueError, [3, 2]),
    ("stride 0", lambda g: dict(stride=0), ValueError, ["stride"]),
    ("stride pair with 0", lambda g: dict(stride=(2, 0)), ValueError, ["stride"]),
    ("negative stride", lambda g: dict(stride=-2), ValueError, ["stride"]),
    ("stride three values", lambda g: dict(stride=(1, 2, 3)), (TypeError, ValueError), ["stride"]),
    ("fractional stride", lambda g: dict(stride=1.5), (TypeError, ValueError), ["stride"]),
    ("image size of four axes", lambda g: dict(image_size=(9, 11, 1, 1)), ValueError, ["image_size", 4]),
    ("image size as text", lambda g: dict(image_size="9"), TypeError, ["image_size"]),
    (
        "stride of another axis count",
        lambda g: dict(image_size=(9, 11), stride=(2, 2, 2)),
        ValueError,
        ["image_size", "stride", 3],
    ),
    ("zero image height", lambda g: dict(image_size=(0, 11)), ValueError, ["image_size"]),
    ("negative image width", lambda g: dict(image_size=(9, -11)), ValueError, ["image_size"]),
    ("patches with 3 axes", lambda g: dict(patches=g.patches[0]), ValueError, ["patches"]),
    ("zero patch height", lambda g: dict(patches=g.patches[:, :, :0]), ValueError, ["patches"]),
    ("zero patch width", lambda g: dict(patches=g.patches[..., :0]), ValueError, ["patches"]),
    ("window too tall", lambda g: dict(window=np.ones((4, 3))), ValueError, ["window", 4, 3]),
    ("window 1-D", lambda g: dict(window=np.ones(3)), ValueError, ["window"]),
    ("window with a channel axis", lambda g: dict(window=np.ones((1, 3, 3))), ValueError, ["window"]),
]

BAD_DTYPES = [np.int32, np.int64, np.uint8, np.int16, np.uint16, np.complex64, np.complex128, np.bool_, object]


@pytest.mark.parametrize(
    "changes, expected, facts", [case[1:] for case in ARGUMENT_ERRORS], ids=[case[0] for case in ARGUMENT_ERRORS]
)
def test_fold_argument_errors(guarded, native_calls, changes, expected, facts):
    check_rejected(guarded, native_calls, expected, fold_with(guarded, **changes(guarded)), *facts)


def test_wrong_count_names_the_grid(rng, native_calls):
    patches = random_patches(rng, (48, 1, 16, 16), np.float32)
    ref.raises(ValueError, lambda: quilt.fold(patches, (64, 64), 8), "patches", 49, 48, 7)
    assert native_calls == []


@pytest.mark.parametrize("dtype", BAD_DTYPES, ids=lambda d: np.dtype(d).name)
def test_patch_dtype_says_how_to_convert(guarded, native_calls, dtype):
    patches = guarded.patches.astype(dtype)
    check_rejected(guarded, native_calls, TypeError, fold_with(guarded, patches=patches, out=None), "astype")


def test_complex_patches_are_told_to_keep_their_imaginary_part(guarded, native_calls):
    patches = guarded.patches.astype(np.complex128)
    check_rejected(
        guarded, native_calls, TypeError, fold_with(guarded, patches=patches, out=None), "patches.real", "patches.imag"
    )


def test_reconstruct_checks_dtype_too(guarded, native_calls):
    patches = guarded.patches.astype(np.int32)
    check_rejected(
        guarded, native_calls, TypeError, lambda: quilt.reconstruct(patches, IMAGE, STRIDE, out=guarded.out), "astype"
    )


# ---- out --------------------------------------------------------------------------------------


def other_dtype(g):
    return sentinel_array(OUT_SHAPE, np.float64 if g.out.dtype == np.float32 else np.float32)


def read_only(g):
    g.out.setflags(write=False)
    return g.out


OUT_ERRORS = [
    ("batch axis added", lambda g: g.out[np.newaxis], ValueError),
    ("a channel short", lambda g: g.out[:1], ValueError),
    ("height short", lambda g: g.out[:, 1:], ValueError),
    ("other dtype", other_dtype, (TypeError, ValueError)),
    ("Fortran order", lambda g: sentinel_array(OUT_SHAPE[::-1], g.out.dtype).T, ValueError),
    ("strided", lambda g: sentinel_array((C, 9, 22), g.out.dtype)[:, :, ::2], ValueError),
    ("not writeable", read_only, ValueError),
]


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize("make_out, expected", [case[1:] for case in OUT_ERRORS], ids=[case[0] for case in OUT_ERRORS])
def test_bad_out(guarded, native_calls, function, make_out, expected):
    out = make_out(guarded)
    call = getattr(quilt, function)
    ref.raises(expected, lambda: call(guarded.patches, IMAGE, STRIDE, window=guarded.window, out=out), "out")
    assert untouched(out) and untouched(guarded.out)
    guarded.assert_untouched()
    assert native_calls == []


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize("shared", ["patches", "window"])
def test_out_sharing_memory(rng, native_calls, function, shared):
    # One buffer holds the output image and, overlapping its end, the patches or the window.
    sizes = {"patches": int(np.prod(PATCHES_SHAPE)), "window": int(np.prod(PATCH))}
    n_out = int(np.prod(OUT_SHAPE))
    buffer = rng.standard_normal(n_out + sizes[shared])
    start = n_out - 5
    out = buffer[:n_out].reshape(OUT_SHAPE)
    inputs = {
        "patches": random_patches(rng, PATCHES_SHAPE, np.float64),
        "window": random_patches(rng, PATCH, np.float64),
    }
    inputs[shared] = buffer[start : start + sizes[shared]].reshape(inputs[shared].shape)
    before = buffer.copy()
    call = getattr(quilt, function)
    ref.raises(ValueError, lambda: call(inputs["patches"], IMAGE, STRIDE, window=inputs["window"], out=out), "out")
    assert same_bits(buffer, before)
    assert native_calls == []


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
def test_other_errors_leave_out_alone(guarded, native_calls, function):
    call = getattr(quilt, function)
    check_rejected(
        guarded,
        native_calls,
        ValueError,
        lambda: call(guarded.patches[:-1], IMAGE, STRIDE, window=guarded.window, out=guarded.out),
        20,
        19,
    )


def test_out_for_a_batch(guarded, native_calls):
    patches = np.stack([guarded.patches] * 3)
    out = sentinel_array((2, *OUT_SHAPE), guarded.out.dtype)
    ref.raises(ValueError, lambda: quilt.fold(patches, IMAGE, STRIDE, out=out), "out")
    assert untouched(out) and native_calls == []


# ---- sizes that cannot be allocated ----------------------------------------------------------

HUGE = 2**32


def tiny(*shape):
    return np.ones(shape)


# Each would need more than 2**63 elements; tiny or broadcast inputs stand for them.
OVERFLOWS = [
    ("fold image", lambda: quilt.fold(tiny(1, 1, 1, 1), (HUGE, HUGE), HUGE)),
    ("fold, 3 channels", lambda: quilt.fold(tiny(1, 3, 1, 1), (2**31, 2**31), 2**31)),
    ("fold batch", lambda: quilt.fold(np.broadcast_to(tiny(1, 1, 1, 1), (2**30, 1, 1, 1, 1)), (2**17, 2**17), 2**17)),
    ("reconstruct image", lambda: quilt.reconstruct(tiny(1, 1, 1, 1), (HUGE, HUGE), HUGE)),
    ("coverage", lambda: quilt.coverage((HUGE, HUGE), 1, HUGE)),
    ("unfold patches", lambda: quilt.unfold(np.broadcast_to(tiny(1, 1, 1), (1, 2**21, 2**21)), 2**20)),
    ("overlap_add signal", lambda: quilt.overlap_add(np.broadcast_to(tiny(1, 1), (2**62, 1)), 2**10)),
]


@pytest.mark.parametrize("call", [case[1] for case in OVERFLOWS], ids=[c[0] for c in OVERFLOWS])
def test_overflowing_sizes_rejected_before_allocating(native_calls, call):
    tracemalloc.start()
    try:
        ref.raises(ValueError, call)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 2**20
    assert native_calls == []


# ---- the other functions' arguments ---------------------------------------------------------

OTHER_ERRORS = [
    ("coverage patch larger", lambda: quilt.coverage((4, 8), 5), ValueError, [5, 4]),
    ("coverage stride 0", lambda: quilt.coverage((4, 8), 2, 0), ValueError, ["stride"]),
    ("coverage zero patch", lambda: quilt.coverage((4, 8), (0, 2)), ValueError, []),
    ("coverage window shape", lambda: quilt.coverage((4, 8), 2, window=np.ones((2, 3))), ValueError, ["window"]),
    ("coverage integer dtype", lambda: quilt.coverage((4, 8), 2, dtype=np.int64), (TypeError, ValueError), []),
    ("unfold patch larger", lambda: quilt.unfold(np.ones((1, 4, 8)), (2, 9)), ValueError, [9, 8]),
    ("unfold stride 0", lambda: quilt.unfold(np.ones((1, 4, 8)), 2, (0, 1)), ValueError, ["stride"]),
    ("unfold 2-D image", lambda: quilt.unfold(np.ones((4, 8)), 2), ValueError, ["image"]),
    ("unfold object dtype", lambda: quilt.unfold(np.ones((1, 4, 8), dtype=object), 2), TypeError, []),
    (
        "reconstruct fill beyond float",
        lambda: quilt.reconstruct(np.ones((1, 1, 2, 2)), (2, 2), fill=10**400),
        OverflowError,
        ["fill"],
    ),
    ("reconstruct text fill", lambda: quilt.reconstruct(np.ones((1, 1, 2, 2)), (2, 2), fill="0"), TypeError, ["fill"]),
]


@pytest.mark.parametrize(
    "call, expected, facts", [case[1:] for case in OTHER_ERRORS], ids=[case[0] for case in OTHER_ERRORS]
)
def test_other_argument_errors(native_calls, call, expected, facts):
    ref.raises(expected, call, *facts)
    assert native_calls == []


# ---- degenerate inputs: a result or an ordinary error, never NativePanic ---------------------

DEGENERATE = [
    ("no channels", lambda: quilt.fold(np.ones((4, 0, 2, 2)), (4, 4), 2)),
    ("no channels, reconstruct", lambda: quilt.reconstruct(np.ones((4, 0, 2, 2)), (4, 4), 2)),
    ("no frames", lambda: quilt.overlap_add(np.ones((0, 4)), 2)),
    ("no frames in a batch", lambda: quilt.overlap_add(np.ones((3, 0, 4)), 2)),
    ("empty unfold batch", lambda: quilt.unfold(np.ones((0, 1, 4, 4)), 2)),
    ("no-channel unfold", lambda: quilt.unfold(np.ones((0, 4, 4)), 2)),
]


@pytest.mark.parametrize("call", [case[1] for case in DEGENERATE], ids=[c[0] for c in DEGENERATE])
def test_degenerate_inputs_never_panic(call):
    try:
        result = call()
    except Exception:
        return
    assert result.size == 0
