"""The geometry of a fold: where patches lie on an image, the padded image they lie on, and the
grid rows of patches that reach a band of image rows.

Sizes here are already checked (tuples of Python ints, one per spatial axis, outermost first); the
only refusal is a patch larger than the image it must lie on, in the words of the argument that
gave the patch.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

__all__ = ["Grid", "canvas_grid", "grid", "grid_rows_reaching", "padded_grid", "padded_size", "unpadded"]


def dims(sizes: tuple[int, ...]) -> str:
    """Sizes as a message shows them: "4 x 8 x 8"."""
    return " x ".join(str(size) for size in sizes)


def _stride_text(stride: tuple[int, ...]) -> str:
    return str(stride[0]) if len(set(stride)) == 1 else dims(stride)


# --- the patch grid -------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Grid:
    """Where patches lie on an image of one to three spatial axes: patch p's grid position is p
    counted in C order over the grid's shape (last axis fastest), its first element at that
    position times the stride, axis by axis."""

    image: tuple[int, ...]
    patch: tuple[int, ...]
    stride: tuple[int, ...]

    @property
    def axes(self) -> int:
        return len(self.image)

    @property
    def shape(self) -> tuple[int, ...]:
        """The number of patch positions along each axis, e.g. (grid_h, grid_w)."""
        return tuple((extent - size) // step + 1 for extent, size, step in zip(self.image, self.patch, self.stride))

    @property
    def core_stride(self) -> tuple[int, ...]:
        """The stride as passed to the core, which takes it as an unsigned 64-bit integer.

        Along an axis with one grid position the stride moves nothing, and any stride above the
        image extent gives one position; capping it there keeps an arbitrary Python int (2**70)
        in range without changing the result.
        """
        return tuple(min(step, extent) for step, extent in zip(self.stride, self.image))

    @property
    def count(self) -> int:
        return math.prod(self.shape)

    def interleaved(self, channels: int) -> Grid:
        """The grid of channels-last images read as one channel: each pixel's `channels`
        elements side by side in the last axis, whose extent, patch and stride are that many
        times longer. Its patches are the caller's channels-last patches byte for byte."""
        return Grid(
            (*self.image[:-1], self.image[-1] * channels),
            (*self.patch[:-1], self.patch[-1] * channels),
            (*self.stride[:-1], self.stride[-1] * channels),
        )

    def describe(self) -> str:
        """The grid in words, e.g. "7 x 7 grid (image 64 x 64, patch 16 x 16, stride 8)"."""
        return (
            f"{dims(self.shape)} grid (image {dims(self.image)}, patch {dims(self.patch)}, "
            f"stride {_stride_text(self.stride)})"
        )


def grid(
    image: tuple[int, ...], patch: tuple[int, ...], stride: tuple[int, ...], *, patch_name: str, hint: str = ""
) -> Grid:
    """The grid of already normalised sizes; a patch larger than the image is a ValueError."""
    if any(size > extent for size, extent in zip(patch, image)):
        raise ValueError(f"{patch_name}: the patch ({dims(patch)}) is larger than the image ({dims(image)}){hint}")
    return Grid(image, patch, stride)


def padded_size(image: tuple[int, ...], padding: tuple[int, ...]) -> tuple[int, ...]:
    """The extent of the image padded by `padding` before and after it along each axis: the
    canvas patches lie on when a call takes padding (torch's meaning)."""
    return tuple(extent + 2 * pad for extent, pad in zip(image, padding))


def unpadded(padded: tuple[int, ...], padding: tuple[int, ...]) -> tuple[slice, ...]:
    """The slices of an array of extent `padded` (the last axes) that are the image inside its
    `padding`: the crop that undoes padded_size."""
    return tuple(slice(pad, extent - pad) for pad, extent in zip(padding, padded))


def padded_grid(
    image: tuple[int, ...],
    patch: tuple[int, ...],
    stride: tuple[int, ...],
    padding: tuple[int, ...],
    *,
    patch_name: str,
    hint: str = "",
) -> Grid:
    """The grid on the image padded by `padding`; a patch larger than that padded image is a
    ValueError, named `patch_name` (see grid)."""
    return grid(padded_size(image, padding), patch, stride, patch_name=patch_name, hint=hint)


# --- bands of rows ----------------------------------------------------------------------------
#
# quilt.dask and quilt.sliding_window compute an image band by band, each band from exactly the
# grid rows of patches that reach into it, folded onto a canvas of the image rows they span.


def grid_rows_reaching(grid_h: int, patch_h: int, stride_h: int, first_row: int, stop_row: int) -> tuple[int, int]:
    """The grid rows [lo, hi) whose patches reach into image rows [first_row, stop_row)."""
    # Grid row g spans image rows [g * sh, g * sh + ph).
    lo = max(0, -(-(first_row - patch_h + 1) // stride_h))
    hi = min(grid_h, (stop_row - 1) // stride_h + 1)
    return lo, max(lo, hi)


def canvas_grid(grid_rows: int, patch: tuple[int, ...], stride: tuple[int, ...], rest: tuple[int, ...]) -> Grid:
    """The grid of a canvas that holds `grid_rows` grid rows (slabs, for a volume) of patches,
    the image's whole extent `rest` along the other axes."""
    return Grid(((grid_rows - 1) * stride[0] + patch[0], *rest), patch, stride)
