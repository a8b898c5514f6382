"""
A 3-D volume in overlapping blocks
==================================

Volumes — CT, MRI, light-sheet microscopy — are processed in blocks when the model or the
memory cannot take them whole. Every call of quilt takes 1 to 3 spatial axes; here a noisy
volume of blobs (scikit-image's ``binary_blobs`` in three dimensions) is smoothed block by
block with :func:`quilt.sliding_window`, each block by a 3-D Gaussian filter that knows nothing
of its neighbours, and the blocks are blended back with a 3-D Hann window.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import ndimage
from skimage import data

import quilt

blobs = data.binary_blobs(length=96, n_dim=3, volume_fraction=0.3, rng=0).astype(np.float32)
noisy = blobs + 0.6 * np.random.default_rng(0).standard_normal(blobs.shape, dtype=np.float32)
volume = noisy[None]  # (C, d, h, w) = (1, 96, 96, 96)


def smooth(batch):
    """A batch of blocks (B, 1, 32, 32, 32), each filtered on its own (zero outside it)."""
    return ndimage.gaussian_filter(batch, sigma=(0, 0, 2, 2, 2), mode="constant")


# The patch size as a tuple of three says the volume has three spatial axes (an int alone
# would mean two).
blended = quilt.sliding_window(
    smooth, volume, (32, 32, 32), stride=16, batch_size=8, window=quilt.window("hann", (32, 32, 32), np.float32)
)[0]
tiled = quilt.sliding_window(smooth, volume, (32, 32, 32), stride=32, batch_size=8)[0]
whole = ndimage.gaussian_filter(noisy, 2, mode="constant")

for name, result in [("tiles", tiled), ("blended blocks", blended)]:
    print(f"{name:15s} mean difference from filtering the whole volume: {np.abs(result - whole).mean():.4f}")

# %%
# The same volume, cut and put back
# ---------------------------------
# :func:`quilt.unfold` and :func:`quilt.reconstruct` of 3-D patches are each other's inverse.

patches = quilt.unfold(volume, (32, 32, 32), stride=16)  # (125, 1, 32, 32, 32)
restored = quilt.reconstruct(
    patches, volume.shape[1:], stride=16, window=quilt.window("hann", (32, 32, 32), np.float32)
)
print(f"{patches.shape[0]} patches; round trip exact to {np.abs(restored - volume).max():.1e}")

# %%
# A slice through each
# --------------------

z = 40
fig, axes = plt.subplots(1, 4, figsize=(12, 3.3), constrained_layout=True)
for axis, (title, picture) in zip(
    axes, [("noisy", noisy), ("whole volume filtered", whole), ("tiles", tiled), ("blended blocks", blended)]
):
    axis.imshow(picture[z], cmap="gray", vmin=-0.2, vmax=1.2)
    axis.set_title(title)
    axis.set_axis_off()
plt.show()
