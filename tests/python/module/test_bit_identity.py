"""The same bits on every platform: the package's results for the python rows of the digest table
(tests/digests/bit_identity.txt), through the installed module, against the digests recorded
there.

The pool's size is the process's (QUILT_NUM_THREADS): make test-cross runs this file under
emulation at 1 and at 4 threads. QUILT_RECORD_DIGESTS=1 writes the digests computed here into the
table instead, for when a result is meant to change.
"""

import hashlib
import os
from pathlib import Path

import numpy as np
import pytest

import _quilt_native
import quilt
from conftest import grid_of

TABLE = Path(__file__).resolve().parents[2] / "digests" / "bit_identity.txt"
DTYPES = {"f32": np.float32, "f64": np.float64}


def read_rows():
    rows = []
    for line in TABLE.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        (checker, operation, dtype, channels, image, patch, stride, window, extra, digest) = line.split()
        if checker != "python":
            continue
        sizes = lambda text: tuple(int(part) for part in text.split("x"))  # noqa: E731
        options = {}
        for item in [] if extra == "-" else extra.split(","):
            key, _, value = item.partition("=")
            options[key] = value
        rows.append(
            dict(
                line=line,
                operation=operation,
                dtype=np.dtype(DTYPES[dtype]),
                dtype_name=dtype,
                channels=int(channels),
                image=sizes(image),
                patch=sizes(patch),
                stride=sizes(stride),
                windowed=window == "window",
                options=options,
                digest=digest,
            )
        )
    return rows


ROWS = read_rows()


def inputs(count, seed, dtype):
    """Stream `seed`'s first `count` values: 24-bit signed integers times powers of two from
    2^-30 to 2^-15, exact in both dtypes, made as the native suite makes them."""
    index = np.arange(1, count + 1, dtype=np.uint64)
    # Array arithmetic wraps modulo 2^64 silently; the seed's term is reduced first, in Python.
    x = index * np.uint64(0x9E3779B97F4A7C15) + np.uint64(seed * 0xD1B54A32D192ED03 % 2**64)
    x ^= x >> np.uint64(32)
    x *= np.uint64(0xD6E8FEB86659FD93)
    x ^= x >> np.uint64(32)
    mantissa = ((x >> np.uint64(40)) & np.uint64(0xFFFFFF)).astype(np.int64) - (1 << 23)
    exponent = (x & np.uint64(0xF)).astype(np.int64) - 30
    return np.ldexp(mantissa.astype(np.float64), exponent).astype(dtype)


def grid(row):
    return grid_of(row["image"], row["patch"], row["stride"])


def result(row):
    dtype, c = row["dtype"], row["channels"]
    image, patch, stride = row["image"], row["patch"], row["stride"]
    window = inputs(int(np.prod(patch)), 2, dtype).reshape(patch) if row["windowed"] else None
    count = int(np.prod(grid(row)))
    operation = row["operation"]
    if operation in ("fold_add", "fold", "reconstruct", "band_fold"):
        patches = inputs(count * c * int(np.prod(patch)), 1, dtype).reshape(count, c, *patch)
    if operation == "fold_add":
        out = np.empty((c, *image), dtype)
        _quilt_native.fold_add(
            patches.ctypes.data,
            out.ctypes.data,
            count,
            c,
            *patch,
            *image,
            *stride,
            None if window is None else window.ctypes.data,
            row["dtype_name"],
        )
        return out
    if operation == "fold":
        return quilt.fold(patches, image, stride, window=window)
    if operation == "reconstruct":
        return quilt.reconstruct(patches, image, stride, window=window)
    if operation == "band_fold":
        first, stop = (int(end) for end in row["options"]["rows"].split(":"))
        split = int(row["options"]["split"])
        row_patches = count // grid(row)[0]
        head = patches[: split * row_patches].copy()
        tail = patches[split * row_patches :].copy()
        weights = inputs(3 * int(np.prod(image[1:])), 3, dtype).reshape(3, *image[1:])
        out = np.empty((c, stop - first, *image[1:]), dtype)
        division = (weights.ctypes.data, 3) if "divided" in row["options"] else (0, 0)
        _quilt_native._fold_band(
            (head.ctypes.data, tail.ctypes.data, split),
            out.ctypes.data,
            c,
            image,
            patch,
            stride,
            0 if window is None else window.ctypes.data,
            row["dtype_name"],
            (first, stop),
            division,
            -7.5,
        )
        return out
    if operation == "unfold":
        image_values = inputs(c * int(np.prod(image)), 1, dtype).reshape(c, *image)
        return quilt.unfold(image_values, patch, stride)
    if operation == "coverage":
        return quilt.coverage(image, patch, stride, window=window, dtype=dtype)
    if operation in ("overlap_add_frames", "overlap_add_transposed"):
        (n,), (frame_length,), (hop,) = image, patch, stride
        frames = (n - frame_length) // hop + 1
        values = inputs(c * frames * frame_length, 1, dtype)
        if operation == "overlap_add_frames":
            return quilt.overlap_add(values.reshape(c, frames, frame_length), hop, window=window)
        return quilt.overlap_add(values.reshape(c, frame_length, frames), hop, window=window, frame_axis=-1)
    raise AssertionError(f"unknown operation {operation}")


def digest(array):
    little_endian = np.ascontiguousarray(array).astype(array.dtype.newbyteorder("<"))
    return hashlib.sha256(little_endian.tobytes()).hexdigest()


def test_the_table_has_python_rows_for_every_operation():
    operations = {row["operation"] for row in ROWS}
    assert operations == {
        "fold_add",
        "fold",
        "reconstruct",
        "band_fold",
        "unfold",
        "coverage",
        "overlap_add_frames",
        "overlap_add_transposed",
    }


@pytest.mark.skipif(not os.environ.get("QUILT_RECORD_DIGESTS"), reason="QUILT_RECORD_DIGESTS not set")
def test_record_digests():
    text = TABLE.read_text()
    for row in ROWS:
        line = row["line"]
        text = text.replace(line + "\n", line[: line.rindex(" ") + 1] + digest(result(row)) + "\n")
    TABLE.write_text(text)


@pytest.mark.skipif(bool(os.environ.get("QUILT_RECORD_DIGESTS")), reason="recording the digests")
@pytest.mark.parametrize("row", ROWS, ids=["-".join(row["line"].split()[1:9]) for row in ROWS])
def test_result_matches_the_recorded_digest(row):
    out = result(row)
    assert out.dtype == row["dtype"]
    assert digest(out) == row["digest"], row["line"]
