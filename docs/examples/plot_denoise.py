"""
Patch denoising next to scikit-learn
====================================

scikit-learn's `image denoising example
<https://scikit-learn.org/stable/auto_examples/decomposition/plot_image_denoising.html>`_ cuts a
noisy image into small overlapping patches with ``extract_patches_2d``, expresses each patch in
a basis learnt from the patches, keeps its strongest components, and puts the patches back with
``reconstruct_from_patches_2d``, which averages the overlapping values on each pixel. Here the
same pipeline runs on scikit-image's camera, with a PCA basis, once with scikit-learn's patch
functions and once with :func:`quilt.unfold` and :func:`quilt.reconstruct`, which give the same
patches in the same order and the same average.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from skimage import data
from sklearn.decomposition import PCA
from sklearn.feature_extraction.image import extract_patches_2d, reconstruct_from_patches_2d

import quilt

clean = data.camera()[128:384, 128:384].astype(np.float64) / 255  # 256 x 256
noisy = clean + 0.08 * np.random.default_rng(0).standard_normal(clean.shape)
size = (7, 7)

# %%
# Cutting the patches
# -------------------

started = time.perf_counter()
by_sklearn = extract_patches_2d(noisy, size)
sklearn_cut_s = time.perf_counter() - started
started = time.perf_counter()
by_quilt = quilt.unfold(noisy, size, channel_axis=None)  # (L, 7, 7)
quilt_cut_s = time.perf_counter() - started
print(f"{len(by_quilt)} patches; the same as scikit-learn's: {np.array_equal(by_sklearn, by_quilt)}")

# %%
# Denoising each patch
# --------------------
# Each patch, less its mean, in the basis of its 8 strongest principal components (of 49).

flat = by_quilt.reshape(len(by_quilt), -1)
means = flat.mean(axis=1, keepdims=True)
pca = PCA(n_components=8, random_state=0).fit(flat[::7] - means[::7])
denoised = (pca.inverse_transform(pca.transform(flat - means)) + means).reshape(by_quilt.shape)

# %%
# Putting them back
# -----------------

started = time.perf_counter()
back_sklearn = reconstruct_from_patches_2d(denoised, clean.shape)
sklearn_back_s = time.perf_counter() - started
started = time.perf_counter()
back_quilt = quilt.reconstruct(denoised, clean.shape, channel_axis=None)
quilt_back_s = time.perf_counter() - started
print(
    f"cut: scikit-learn {sklearn_cut_s * 1e3:.1f} ms, quilt {quilt_cut_s * 1e3:.1f} ms; "
    f"put back: scikit-learn {sklearn_back_s * 1e3:.0f} ms, quilt {quilt_back_s * 1e3:.1f} ms"
)
print(f"largest difference between the two reconstructions: {np.abs(back_sklearn - back_quilt).max():.1e}")
print(f"error: noisy {np.std(noisy - clean):.4f}, denoised {np.std(back_quilt - clean):.4f}")
assert np.allclose(back_sklearn, back_quilt, rtol=0, atol=1e-12)

# %%
# With a window
# -------------
# scikit-learn averages the patches with equal weights; :func:`quilt.reconstruct` can also weigh
# each patch's centre above its border. On patches this small that changes the error little.

back_hann = quilt.reconstruct(denoised, clean.shape, window=quilt.window("hann", size), channel_axis=None)
print(f"error with a Hann window: {np.std(back_hann - clean):.4f}")

fig, axes = plt.subplots(1, 4, figsize=(12, 3.4), constrained_layout=True)
for axis, (title, picture) in zip(
    axes, [("clean", clean), ("noisy", noisy), ("scikit-learn", back_sklearn), ("quilt, Hann window", back_hann)]
):
    axis.imshow(picture, cmap="gray", vmin=0, vmax=1)
    axis.set_title(title)
    axis.set_axis_off()
plt.show()
