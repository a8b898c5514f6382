"""
Seams against blending on a photograph
======================================

A filter or a model that works patch by patch sees a different context in every patch, so
neighbouring patches disagree about the pixels they share. This example makes that happen on
purpose: each patch of a photograph gets its own exposure (a gain that brings its mean
brightness to mid-grey, as a per-patch normalisation would), and the patches are put back three
ways:

* non-overlapping tiles, with :func:`quilt.reconstruct` at a stride of the patch size;
* overlapping patches averaged without a window;
* overlapping patches with a Hann window, which fades each patch out where its neighbour
  fades in.

The seam measure is how much larger the step between neighbouring pixels is across patch edges
than elsewhere: 1 means the edges cannot be told from the rest of the picture.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_sample_image

import quilt

photo = load_sample_image("china.jpg").astype(np.float32) / 255  # (427, 640, 3)
patch = 32


def own_exposure(patches):
    """Give each patch (L, ph, pw, C) its own gain, towards a mean of 0.5: a per-patch
    decision, which neighbouring patches make differently."""
    gain = 0.5 / np.maximum(patches.mean(axis=(1, 2, 3), keepdims=True), 1e-3)
    return patches * np.clip(gain, 0.5, 2.0)


def seam_measure(image, stride):
    """Mean step across the patch edges (every `stride` columns) over the mean step."""
    steps = np.abs(np.diff(image, axis=1)).mean(axis=(0, 2))  # per column boundary
    edges = np.arange(stride - 1, steps.size, stride)
    return steps[edges].mean() / steps.mean()


ways = {}
# Channels last, as the photograph is laid out; padded at its end to whole patches.
height, width = ((np.array(photo.shape[:2]) + patch - 1) // patch) * patch
padded = np.pad(photo, ((0, height - photo.shape[0]), (0, width - photo.shape[1]), (0, 0)), mode="edge")
for name, stride, window in [
    ("tiles", patch, None),
    ("overlap, no window", patch // 4, None),
    ("overlap, Hann window", patch // 4, quilt.window("hann", patch, np.float32)),
]:
    patches = quilt.unfold(padded, patch, stride, channel_axis=-1)  # (L, 32, 32, 3)
    back = quilt.reconstruct(own_exposure(patches), (height, width), stride, window=window, channel_axis=-1)
    ways[name] = back[: photo.shape[0], : photo.shape[1]]
    print(f"{name:22s} seam measure {seam_measure(back, stride):.2f}")

# %%
# The three ways back
# -------------------
# A crop of each, at full resolution.

crop = (slice(120, 280), slice(200, 440))
fig, axes = plt.subplots(2, 2, figsize=(10, 7), constrained_layout=True)
for axis, (title, picture) in zip(axes.flat, [("original", photo), *ways.items()]):
    axis.imshow(np.clip(picture[crop], 0, 1))
    axis.set_title(title)
    axis.set_axis_off()
plt.show()

# %%
# Where the weight lands
# ----------------------
# :func:`quilt.coverage` gives the summed window weights that :func:`quilt.reconstruct` divides
# by. With a Hann window at a quarter of the patch, they vary by pixel but never reach zero:
# the blending window has no zero anywhere.

weights = quilt.coverage((96, 96), patch, patch // 4, window=quilt.window("hann", patch))
plt.figure(figsize=(4, 3.4))
plt.imshow(weights, cmap="viridis")
plt.colorbar(label="summed window weight")
plt.title("coverage, Hann 32 at stride 8")
plt.axis("off")
plt.show()
