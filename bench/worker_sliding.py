"""One run of sliding-window inference on the benchmark's image, in a fresh process.

    worker_sliding.py --method M --size N --patch P --stride S --batch B --out RESULT.json
                      [--save OUTPUT.npy] [--profile quick|full]

Methods: "quilt" (quilt.sliding_window with a Hann window), "quilt-gaussian" (with MONAI's
Gaussian), "quilt-fresh" (a Hann window, the function returning a copy of its batch, as a model
returns a new array), "quilt-threaded" (a Hann window, the function running a matrix product of
its batch on NumPy's BLAS threads before it hands the batch back, as a model's layers keep
threads of their own busy), "quilt-unfold" (quilt.unfold, the function on all patches,
quilt.reconstruct with the Hann window), and, in the torch environment,
"monai-constant" and "monai-gaussian" (monai.inferers.sliding_window_inference on the CPU with
that importance map). The function's outputs are its inputs, so what is timed is the cutting,
the bookkeeping and the putting back, and for "quilt-threaded" also how quilt's threads and the
function's share the processors. Peak memory is the growth of the process's peak resident size
over the run, the image and the interpreter's own memory not counted.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402


def resident() -> tuple[int, int]:
    """(current, peak) resident bytes of this process."""
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def reset_peak() -> None:
    # Linux sets the peak back to the current size when 5 is written to clear_refs.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def quilt_methods(image: np.ndarray, patch: int, stride: int, batch: int):
    import quilt

    hann = quilt.window("hann", patch, image.dtype)
    # MONAI's Gaussian importance map has sigma = 0.125 * the patch size.
    gaussian = quilt.window("gaussian", patch, image.dtype, sigma=0.125 * patch)

    def sliding(window: np.ndarray, fn=lambda b: b):
        def call() -> np.ndarray:
            return quilt.sliding_window(fn, image, patch, stride, batch_size=batch,
                                        window=window)
        return call

    # 128 features of each patch, as a layer would compute them: the product runs on BLAS's
    # threads (as many as quilt's, from the worker's environment) and is dropped.
    features = np.random.default_rng(1).random((patch * patch, 128), dtype=image.dtype)

    def threaded(batch: np.ndarray) -> np.ndarray:
        np.matmul(batch.reshape(len(batch), -1), features)
        return batch

    def unfold_reconstruct() -> np.ndarray:
        patches = quilt.unfold(image, patch, stride)
        return quilt.reconstruct(patches, image.shape[-2:], stride, window=hann)
    # A model hands back new arrays, which must be copied into the outputs held; the identity
    # hands back the batch itself, which needs no copy.
    return {"quilt": sliding(hann), "quilt-gaussian": sliding(gaussian),
            "quilt-fresh": sliding(hann, lambda b: b.copy()),
            "quilt-threaded": sliding(hann, threaded),
            "quilt-unfold": unfold_reconstruct}


def monai_methods(image: np.ndarray, patch: int, stride: int, batch: int):
    import torch
    from monai.inferers import sliding_window_inference

    tensor = torch.from_numpy(image[np.newaxis])  # (1, C, h, w)
    overlap = 1 - stride / patch

    def run(mode: str):
        def call() -> np.ndarray:
            with torch.inference_mode():
                out = sliding_window_inference(tensor, (patch, patch), batch, lambda b: b,
                                               overlap=overlap, mode=mode)
            return out[0].numpy()
        return call
    return {"monai-constant": run("constant"), "monai-gaussian": run("gaussian")}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--method", required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--patch", type=int, required=True)
    parser.add_argument("--stride", type=int, required=True)
    parser.add_argument("--batch", type=int, required=True)
    parser.add_argument("--profile", choices=sorted(timing.PROFILES), default="full")
    parser.add_argument("--out", required=True)
    parser.add_argument("--save")
    args = parser.parse_args()

    image = np.random.default_rng(20261220).random((1, args.size, args.size), dtype=np.float32)
    if args.method.startswith("monai"):
        methods = monai_methods(image, args.patch, args.stride, args.batch)
        import torch
        threads = torch.get_num_threads()
    else:
        methods = quilt_methods(image, args.patch, args.stride, args.batch)
        threads = None
    call = methods[args.method]

    result = call()  # the warm-up, and the output kept
    del result
    before, _ = resident()
    reset_peak()
    result = call()
    _, peak = resident()
    timed = timing.measure(call, args.profile, warmup=0, min_reps=3)
    record = {"method": args.method, "time": timed, "peak_growth_bytes": peak - before,
              "image_bytes": image.nbytes, "threads": threads}
    if args.save:
        np.save(args.save, result)
    with open(args.out, "w") as f:
        json.dump(record, f)
    print(f"[bench]   {args.method}: {timed['median_s']:.3f} s, peak growth "
          f"{(peak - before) / 2**20:.0f} MiB", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
