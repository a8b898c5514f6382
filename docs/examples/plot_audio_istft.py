"""
Audio: overlap-add against ``scipy.signal.istft``
=================================================

An inverse short-time Fourier transform is an overlap-add: each frame's inverse transform is
windowed and added onto the signal at its hop, and the sum is divided by the overlap-add of the
squared window. :func:`quilt.overlap_add` does both sums, on frames laid out as scipy gives them
(``frame_axis=-1``: ``(frame_length, n_frames)``), without transposing them.

Here a chirp with noise is denoised by spectral gating — every time-frequency bin below a
threshold is set to zero — and brought back to a signal twice: by ``scipy.signal.istft`` and by
quilt.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import quilt

rate = 16_000
t = np.arange(4 * rate) / rate
clean = 0.6 * signal.chirp(t, f0=200, t1=t[-1], f1=3_000) * (1 + 0.5 * np.sin(2 * np.pi * t))
noisy = clean + 0.3 * np.random.default_rng(0).standard_normal(t.size)

# %%
# The transform, and the gate
# ---------------------------
# A periodic Hann window of 512 samples at a hop of 128: four frames overlap each sample.

n, hop = 512, 128
frequencies, times, spectrum = signal.stft(noisy, rate, window="hann", nperseg=n, noverlap=n - hop)
gate = np.abs(spectrum) > 3 * np.median(np.abs(spectrum))
gated = spectrum * gate

# %%
# Back to a signal, both ways
# ---------------------------
# scipy scales the transform by the window's sum; the inverse multiplies it back. Each frame
# is the inverse real FFT of its column; the signal is the overlap-add of the windowed frames
# over the overlap-add of the squared window (which is constant inside the signal for this
# window and hop, but not at its ends).

started = time.perf_counter()
_, by_scipy = signal.istft(gated, rate, window="hann", nperseg=n, noverlap=n - hop)
scipy_s = time.perf_counter() - started

started = time.perf_counter()
window = quilt.window("hann", (n,), kind="periodic")
frames = np.fft.irfft(gated, n=n, axis=0) * window.sum()  # (n, n_frames)
summed = quilt.overlap_add(frames, hop, window=window, frame_axis=-1)
weights = quilt.overlap_add(np.tile(window**2, (frames.shape[1], 1)), hop)
by_quilt = (summed / np.where(weights > 1e-10, weights, 1.0))[n // 2 : -(n // 2)]
quilt_s = time.perf_counter() - started

length = min(by_scipy.size, by_quilt.size)
difference = np.max(np.abs(by_scipy[:length] - by_quilt[:length]))
print(f"scipy.signal.istft: {scipy_s * 1e3:.1f} ms; quilt: {quilt_s * 1e3:.1f} ms (both with the inverse FFTs)")
print(f"largest difference between the two signals: {difference:.2e}")
print(
    f"error against the clean chirp: noisy {np.std(noisy - clean):.3f}, "
    f"gated {np.std(by_quilt[: clean.size] - clean):.3f}"
)
assert difference < 1e-10

# %%
# The pictures
# ------------

fig, axes = plt.subplots(2, 1, figsize=(9, 6), constrained_layout=True)
axes[0].pcolormesh(times, frequencies, 20 * np.log10(np.abs(gated) + 1e-6), shading="auto", cmap="magma", vmin=-80)
axes[0].set(title="the gated spectrogram", xlabel="time [s]", ylabel="frequency [Hz]")
span = slice(rate, rate + 800)
axes[1].plot(t[span], noisy[span], color="0.75", label="noisy")
axes[1].plot(t[span], by_quilt[span], label="quilt.overlap_add")
axes[1].plot(t[span], by_scipy[span], "--", label="scipy.signal.istft")
axes[1].set(title="50 ms of the result", xlabel="time [s]")
axes[1].legend(loc="upper right")
plt.show()
