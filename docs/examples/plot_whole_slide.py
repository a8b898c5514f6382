"""
A whole-slide-sized image through Zarr and Dask
===============================================

Slides in digital pathology are scanned at tens of thousands of pixels a side: larger than
memory, stored in chunks. This example builds such an image in a Zarr store — scikit-image's
immunohistochemistry sample (a tissue section stained for hematoxylin, eosin and DAB), laid
out 32 × 32 times into a 16384 × 16384 RGB slide of 768 MiB — and computes a map of the
hematoxylin stain (the nuclei) at 1/16 of the resolution with :func:`quilt.dask.sliding_window`:
a lazy Dask array, read from one Zarr store band by band and written to another, never holding
the slide in memory.

The per-patch function is a colour deconvolution: each pixel's optical density projected onto
the hematoxylin stain vector, then averaged over blocks of 16 × 16 pixels. Its output comes
back at 1/16 of the patch's size, and the Hann window of the output patch blends overlapping
patches.
"""

import shutil
import tempfile
import time
from pathlib import Path

import dask
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
import zarr
from skimage import data
from skimage.color import hed_from_rgb

import quilt
import quilt.dask

tile = data.immunohistochemistry()  # (512, 512, 3) uint8
repeats = 32
side = tile.shape[0] * repeats  # 16384
folder = Path(tempfile.mkdtemp(prefix="quilt-slide-"))

# %%
# The slide, written chunk by chunk
# ---------------------------------
# Chunks of 1024 × 1024 RGB pixels, each made from the tile (flipped now and then, so that the
# slide is not one picture repeated); nothing larger than a chunk is ever in memory.

started = time.perf_counter()
slide = zarr.create_array(folder / "slide.zarr", shape=(side, side, 3), chunks=(1024, 1024, 3), dtype=np.uint8)
for row in range(0, side, 1024):
    for column in range(0, side, 1024):
        block = np.tile(tile, (2, 2, 1))
        if (row // 1024 + column // 1024) % 3 == 1:
            block = block[::-1]
        slide[row : row + 1024, column : column + 1024] = block
print(
    f"slide {slide.shape} {slide.dtype}, {slide.nbytes / 2**20:.0f} MiB, written in "
    f"{time.perf_counter() - started:.1f} s"
)

# %%
# The stain map, lazily
# ---------------------

hematoxylin = hed_from_rgb[:, 0].astype(np.float32)  # optical density -> hematoxylin


def stain_map(batch):
    """(B, 512, 512, 3) uint8 RGB -> (B, 32, 32, 1) mean hematoxylin per 16 x 16 block."""
    density = -np.log10(np.maximum(batch, 1).astype(np.float32) / 255)
    stain = density @ hematoxylin  # (B, 512, 512)
    blocks = stain.reshape(len(batch), 32, 16, 32, 16).mean(axis=(2, 4))
    return blocks[..., None]


image = da.from_zarr(slide)
lazy = quilt.dask.sliding_window(
    stain_map, image, 512, stride=384, batch_size=16, channel_axis=-1, window=quilt.window("hann", 32, np.float32)
)
print(lazy)

# %%
# Computed from Zarr to Zarr
# --------------------------
# Each band of rows is one task, which reads only the slide's rows its patches are cut from and
# writes one chunk of the result.

started = time.perf_counter()
with dask.config.set(scheduler="threads", num_workers=2):
    lazy.to_zarr(str(folder / "hematoxylin.zarr"))
print(f"stain map {lazy.shape} written in {time.perf_counter() - started:.1f} s")
result = zarr.open_array(folder / "hematoxylin.zarr")[:]

# The same on one band of the slide in memory, for comparison: bit for bit.
band = np.asarray(slide[:2048])
in_memory = quilt.sliding_window(
    stain_map, band, 512, stride=384, batch_size=16, channel_axis=-1, window=quilt.window("hann", 32, np.float32)
)
lazy_band = quilt.dask.sliding_window(
    stain_map,
    da.from_array(band, chunks=(1024, 1024, 3)),
    512,
    stride=384,
    batch_size=16,
    channel_axis=-1,
    window=quilt.window("hann", 32, np.float32),
).compute()
print(f"quilt.dask equals quilt.sliding_window bit for bit: {np.array_equal(in_memory, lazy_band)}")
assert np.array_equal(in_memory, lazy_band)

# %%
# The slide and its map
# ---------------------

overview = np.asarray(slide[::16, ::16])
fig, axes = plt.subplots(1, 3, figsize=(12, 4.2), constrained_layout=True)
axes[0].imshow(overview)
axes[0].set_title("the slide, 1/16")
axes[1].imshow(result[..., 0], cmap="Blues")
axes[1].set_title("hematoxylin, 1/16")
axes[2].imshow(tile)
axes[2].set_title("one tile at full resolution")
for axis in axes:
    axis.set_axis_off()
plt.show()

shutil.rmtree(folder)
