"""The overlap-add of the audio case's frames in both layouts quilt.overlap_add takes: frames
first, (n_frames, frame_length), which the fold reads as they lie, and frames last,
(frame_length, n_frames), as librosa.util.frame and scipy's STFT give them.

    QUILT_NUM_THREADS=N .venv/bin/python -m bench.overlap_add_layouts [--quick]

Both results must be the same bit for bit. Prints the medians and their ratio.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

import quilt
from bench import timing

FRAME, HOP, SAMPLES = 1024, 256, 480000  # the audio case of bench/shapes.py


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    profile = "quick" if args.quick else "full"
    count = (SAMPLES - FRAME) // HOP + 1
    frames = np.random.default_rng(20261221).random((count, FRAME), dtype=np.float32)
    by_column = np.ascontiguousarray(frames.T)
    window = quilt.window("hann", (FRAME,), np.float32, kind="periodic")
    first = timing.measure(lambda: quilt.overlap_add(frames, HOP, window=window), profile)
    last = timing.measure(lambda: quilt.overlap_add(by_column, HOP, window=window, frame_axis=-1), profile)
    same = np.array_equal(
        quilt.overlap_add(frames, HOP, window=window).view(np.uint32),
        quilt.overlap_add(by_column, HOP, window=window, frame_axis=-1).view(np.uint32),
    )
    print(
        f"{count} frames of {FRAME} at hop {HOP}, f32, Hann, "
        f"{os.environ.get('QUILT_NUM_THREADS', 'default')} threads: frames first "
        f"{first['median_s'] * 1e3:.2f} ms, frames last {last['median_s'] * 1e3:.2f} ms "
        f"({last['median_s'] / first['median_s']:.2f}x), same bits: {same}"
    )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
