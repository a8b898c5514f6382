"""
Sliding-window inference with a pretrained ResNet-18
====================================================

:func:`quilt.sliding_window` runs a model over an image in patches and puts its outputs back
with a weighted average, one batch at a time. The model here is real and pretrained —
``timm/resnet18.a1_in1k``, downloaded by name from the Hugging Face hub — and runs in NumPy:
its stem (a 7 × 7 convolution at stride 2, batch norm, ReLU, a 3 × 3 max pool at stride 2) and
its first stage (two residual blocks of 3 × 3 convolutions), read from the published safetensors
weights. Each convolution is :func:`quilt.unfold` of the batch followed by one matrix product:
the patches are the convolution's receptive fields, laid out ``(L, C, k, k)``, which is the
im2col a convolution needs.

Its output is 64 feature maps at a quarter of the input's size, so the patches come back at a
quarter of their size: :func:`quilt.sliding_window` learns that scale from the first batch and
puts the outputs back on a grid so scaled. (No torch is needed; the same forward pass in timm
gives the same features to about 2e-6 of the largest, float32 rounding.)
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from huggingface_hub import hf_hub_download
from safetensors.numpy import load_file
from skimage import data

import quilt

weights = load_file(hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors"))
print(f"{len(weights)} tensors; conv1 {weights['conv1.weight'].shape}")

# %%
# The model's first stages in NumPy
# ---------------------------------


def conv(x, name, stride=1):
    """A bias-free 2-D convolution of a batch (B, C, h, w), padded to keep 'same' geometry."""
    kernel = weights[f"{name}.weight"]  # (out, C, k, k)
    out_channels, _, k, _ = kernel.shape
    columns = quilt.unfold(x, k, stride, padding=k // 2)  # (B, L, C, k, k)
    h = (x.shape[2] + 2 * (k // 2) - k) // stride + 1
    w = (x.shape[3] + 2 * (k // 2) - k) // stride + 1
    y = columns.reshape(x.shape[0], h * w, -1) @ kernel.reshape(out_channels, -1).T
    return np.ascontiguousarray(y.transpose(0, 2, 1).reshape(x.shape[0], out_channels, h, w))


def batch_norm(x, name):
    scale = weights[f"{name}.weight"] / np.sqrt(weights[f"{name}.running_var"] + 1e-5)
    shift = weights[f"{name}.bias"] - weights[f"{name}.running_mean"] * scale
    return x * scale[:, None, None] + shift[:, None, None]


def max_pool(x):
    """3 x 3 at stride 2, padding 1 (with -inf, as torch pads a max pool)."""
    padded = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
    windows = np.lib.stride_tricks.sliding_window_view(padded, (3, 3), axis=(2, 3))
    return windows[:, :, ::2, ::2].max(axis=(-2, -1))


def basic_block(x, name):
    y = np.maximum(batch_norm(conv(x, f"{name}.conv1"), f"{name}.bn1"), 0)
    y = batch_norm(conv(y, f"{name}.conv2"), f"{name}.bn2")
    return np.maximum(x + y, 0)


MEAN = np.array([0.485, 0.456, 0.406], np.float32)[:, None, None]
STD = np.array([0.229, 0.224, 0.225], np.float32)[:, None, None]


def stem_and_stage_1(batch):
    """(B, 3, h, w) RGB in [0, 1] -> (B, 64, h / 4, w / 4) features."""
    x = (batch - MEAN) / STD
    x = max_pool(np.maximum(batch_norm(conv(x, "conv1", stride=2), "bn1"), 0))
    x = basic_block(x, "layer1.0")
    return basic_block(x, "layer1.1").astype(np.float32)


# %%
# Over a photograph, in patches
# -----------------------------
# The astronaut, 512 × 512, in patches of 128 at stride 64. Each patch's features are weighted
# by a Gaussian of the output patch's size (32 × 32), which keeps the patch edges — where the
# convolutions saw zero padding instead of the neighbouring pixels — from showing.

image = np.ascontiguousarray(data.astronaut().transpose(2, 0, 1), dtype=np.float32) / 255

started = time.perf_counter()
features = quilt.sliding_window(
    stem_and_stage_1, image, 128, stride=64, batch_size=16, window=quilt.window("gaussian", 32, np.float32)
)
patched_s = time.perf_counter() - started
print(f"sliding window: {features.shape} in {patched_s:.2f} s")

# The same model on the whole image at once, for comparison.
whole = stem_and_stage_1(image[None])[0]
tiles = quilt.sliding_window(stem_and_stage_1, image, 128, stride=128)

relative = np.abs(features - whole).mean() / np.abs(whole).mean()
relative_tiles = np.abs(tiles - whole).mean() / np.abs(whole).mean()
print(f"mean difference from the whole-image pass: blended {relative:.3%}, tiles {relative_tiles:.3%}")

# %%
# The features as colour
# ----------------------
# The three principal components of the 64 channels, as red, green and blue, for the whole
# image at once, non-overlapping tiles, and the blended sliding window.


def as_colour(maps, basis=None):
    flat = maps.reshape(64, -1).T
    centred = flat - flat.mean(axis=0)
    if basis is None:
        basis = np.linalg.svd(centred, full_matrices=False)[2][:3].T
    colour = centred @ basis
    colour = (colour - colour.min(axis=0)) / np.ptp(colour, axis=0)
    return colour.reshape(*maps.shape[1:], 3), basis


whole_colour, basis = as_colour(whole)
fig, axes = plt.subplots(1, 4, figsize=(12, 3.4), constrained_layout=True)
panels = [
    (image.transpose(1, 2, 0), "input"),
    (whole_colour, "whole image"),
    (as_colour(tiles, basis)[0], f"tiles ({relative_tiles:.1%} off)"),
    (as_colour(features, basis)[0], f"sliding window ({relative:.1%} off)"),
]
for axis, (picture, title) in zip(axes, panels):
    axis.imshow(picture)
    axis.set_title(title)
    axis.set_axis_off()
plt.show()
