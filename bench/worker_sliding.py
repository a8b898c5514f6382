"""One case of the sliding-window sweep, one method, in a fresh process of the bench environment
(build/bench-sliding-venv: CPython 3.12 with quilt, torch, MONAI and timm).

    python -m bench.worker_sliding --case CASE.json --method M --out RESULT.json [--save OUTPUT.npy]
                                   [--reps N]
    python -m bench.worker_sliding --readme

Methods: "quilt" (quilt.sliding_window, no window), "quilt-gaussian" (quilt.sliding_window with
MONAI's Gaussian importance map as the window), "monai-constant" and "monai-gaussian"
(monai.inferers.sliding_window_inference on the CPU in that mode). All four call the same torch
predictor under torch.no_grad(): quilt's fn hands it torch.from_numpy(batch) and returns the
NumPy of its output. The thread count is QUILT_NUM_THREADS, given to torch too.

What is measured, in this order: a warm-up call; one call with the process's peak resident size
reset before it (its growth over the resident size before the call is the peak growth: the
result, the method's buffers and the predictor's own memory); then the patches cut with
quilt.unfold (not timed) and, in turns, the predictor alone over all the patches in batches of
the same size, its outputs dropped, and the method again. The predictor and the method are
timed in turns so that a change in the machine's load moves both. The time spent in the
predictor within each call is added up too: the predictor alone can run faster or slower than
within a call (the memory it finds, the caches), and the call less that time is what the method
itself costs.

--readme runs the README's torch example of quilt.sliding_window here, where quilt and torch
share the process, and checks that its mask is bit for bit quilt.reconstruct of the model's
outputs of all patches.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np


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


# --- the case's image and predictor ----------------------------------------------------------


def photograph(size: int) -> np.ndarray:
    """scikit-image's astronaut (512 x 512 RGB), tiled to size x size, normalised as the
    ImageNet models expect, (3, size, size) float32."""
    from skimage import data

    tile = data.astronaut().astype(np.float32) / 255.0
    reps = -(-size // tile.shape[0])
    tiled = np.tile(tile, (reps, reps, 1))[:size, :size]
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    return np.ascontiguousarray(((tiled - mean) / std).transpose(2, 0, 1))


def make_image(case: dict) -> np.ndarray:
    if case["image"] == "astronaut":
        return photograph(case["size"][0])
    rng = np.random.default_rng(20270104)
    return rng.random((case["channels"], *case["size"]), dtype=np.float32)


def make_predictor(case: dict):
    """The torch function both sides call on a batch (B, C, *patch) -> (B, C_out, *patch)."""
    import torch

    torch.manual_seed(0)
    axes, c_in, c_out = len(case["size"]), case["channels"], case["out_channels"]
    if case["model"] == "resnet18":
        import timm

        features = timm.create_model("resnet18.a1_in1k", pretrained=True, features_only=True, out_indices=(1,)).eval()
        patch = tuple(case["patch"])

        def predict(x):
            # quilt wants outputs of the patch's size: the stride-4 features are brought back
            # to it by repeating each one, on both sides so that both compute the same.
            with torch.no_grad():
                return torch.nn.functional.interpolate(features(x)[0], size=patch, mode="nearest")

        return predict
    conv = torch.nn.Conv2d if axes == 2 else torch.nn.Conv3d
    if case["model"] == "conv":
        hidden = 8
        model = torch.nn.Sequential(conv(c_in, hidden, 3, padding=1), torch.nn.ReLU(), conv(hidden, c_out, 1))
    elif case["model"] == "pointwise":
        # A 1x1 convolution written as the product it is: torch's conv kernels take several
        # times as long for one input channel, which would bury what is measured beside them.
        conv1 = conv(c_in, c_out, 1)
        weight = conv1.weight.detach().reshape(c_out, c_in)
        bias = conv1.bias.detach().reshape(1, c_out, *[1] * axes)

        def predict(x):
            with torch.no_grad():
                return torch.einsum("bc...,oc->bo...", x, weight) + bias

        return predict
    else:
        raise ValueError(f"unknown model {case['model']!r}")
    model.eval()

    def predict(x):
        with torch.no_grad():
            return model(x)

    return predict


def gaussian_map(case: dict) -> np.ndarray:
    import torch
    from monai.data.utils import compute_importance_map

    return compute_importance_map(
        tuple(case["patch"]), mode="gaussian", sigma_scale=case["sigma_scale"], dtype=torch.float32
    ).numpy()


class Timed:
    """The predictor, with the time spent in it added up: what a call spends outside it is
    what the method adds, measured in the same call."""

    def __init__(self, predict) -> None:
        self.predict, self.seconds = predict, 0.0

    def __call__(self, x):
        t0 = time.perf_counter()
        y = self.predict(x)
        self.seconds += time.perf_counter() - t0
        return y


def make_method(method: str, case: dict, image: np.ndarray, predict):
    patch, stride, batch = tuple(case["patch"]), tuple(case["stride"]), case["batch"]
    if method.startswith("quilt"):
        import torch

        import quilt

        window = gaussian_map(case) if method == "quilt-gaussian" else None

        def fn(b: np.ndarray) -> np.ndarray:
            return predict(torch.from_numpy(b)).numpy()

        def call() -> np.ndarray:
            return quilt.sliding_window(fn, image, patch, stride, batch_size=batch, window=window)

        return call
    import torch
    from monai.inferers import sliding_window_inference

    mode = {"monai-constant": "constant", "monai-gaussian": "gaussian"}[method]
    tensor = torch.from_numpy(image[np.newaxis])
    overlap = tuple(1 - s / p for s, p in zip(stride, patch))

    def call() -> np.ndarray:
        with torch.no_grad():
            out = sliding_window_inference(
                tensor, patch, batch, predict, overlap=overlap, mode=mode, sigma_scale=case["sigma_scale"]
            )
        return out[0].numpy()

    return call


def monai_starts(case: dict) -> list[list[int]]:
    """Where MONAI puts its windows along each axis, for the case's roi and overlap."""
    from monai.data.utils import dense_patch_slices
    from monai.inferers.utils import _get_scan_interval

    size, patch, stride = tuple(case["size"]), tuple(case["patch"]), tuple(case["stride"])
    overlap = tuple(1 - s / p for s, p in zip(stride, patch))
    interval = _get_scan_interval(size, patch, len(size), overlap)
    slices = dense_patch_slices(size, patch, interval, return_slice=False)
    return [sorted({int(s[axis][0]) for s in slices}) for axis in range(len(size))]


# --- the run ---------------------------------------------------------------------------------


def predictor_pass(predict, patches: np.ndarray, batch: int) -> float:
    import torch

    t0 = time.perf_counter()
    for start in range(0, len(patches), batch):
        predict(torch.from_numpy(patches[start : start + batch]))
    return time.perf_counter() - t0


def run_case(args: argparse.Namespace) -> int:
    import torch

    import quilt

    threads = int(os.environ.get("QUILT_NUM_THREADS", "0")) or os.cpu_count() or 1
    torch.set_num_threads(threads)
    with open(args.case) as f:
        case = json.load(f)
    image = make_image(case)
    predict = make_predictor(case)
    timed = Timed(predict)
    method = make_method(args.method, case, image, timed)
    inside: list[float] = []

    def call():
        timed.seconds = 0.0
        out = method()
        inside.append(timed.seconds)
        return out

    t0 = time.perf_counter()
    result = call()  # the warm-up: torch's kernels chosen, quilt's pool started
    warmup_s = time.perf_counter() - t0
    del result
    before, _ = resident()
    reset_peak()
    t0 = time.perf_counter()
    result = call()
    first_s = time.perf_counter() - t0
    _, peak = resident()
    if args.save:
        np.save(args.save, result)
    result_bytes = result.nbytes
    del result

    patches = quilt.unfold(image, tuple(case["patch"]), tuple(case["stride"]))
    totals, alone = [first_s], []
    for rep in range(args.reps):
        alone.append(predictor_pass(predict, patches, case["batch"]))
        if rep + 1 < args.reps:
            t0 = time.perf_counter()
            call()
            totals.append(time.perf_counter() - t0)
    record = {
        "method": args.method,
        "threads": threads,
        "torch_threads": torch.get_num_threads(),
        "total_s": statistics.median(totals),
        "total_samples_s": totals,
        "predictor_s": statistics.median(alone),
        "predictor_samples_s": alone,
        "warmup_s": warmup_s,
        "patches": len(patches),
        "peak_growth_bytes": peak - before,
        "result_bytes": result_bytes,
        "image_bytes": image.nbytes,
    }
    # Each pass of the predictor alone runs right after a call of the method: the median of
    # those pairs' differences is what the method adds, less moved by the machine's load
    # than the difference of the two medians.
    record["added_s"] = statistics.median(t - p for t, p in zip(totals, alone))
    # The same, against the predictor's time within each call.
    within = inside[1:]
    record["predictor_within_s"] = statistics.median(within)
    record["added_within_s"] = statistics.median(t - p for t, p in zip(totals, within))
    if args.method.startswith("monai"):
        record["monai_starts"] = monai_starts(case)
    with open(args.out, "w") as f:
        json.dump(record, f)
    print(
        f"[bench]   {case['name']} {args.method} at {threads}: total {record['total_s']:.3f} s,"
        f" predictor {record['predictor_s']:.3f} s (within {record['predictor_within_s']:.3f}"
        f" s), added {record['added_s']:.3f} s ({record['added_within_s']:.3f} s), peak "
        f"growth {(peak - before) / 2**20:.0f} MiB",
        file=sys.stderr,
        flush=True,
    )
    return 0


def run_readme() -> int:
    import re

    import quilt

    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    body = text.split("\n## Sliding-window inference\n", 1)[1].split("\n## ", 1)[0]
    numpy_block, torch_block = re.findall(r"```python\n(.*?)```", body, flags=re.DOTALL)[:2]
    import torch

    torch.manual_seed(0)
    namespace: dict = {}
    exec(compile(numpy_block, "README.md (NumPy example)", "exec"), namespace)
    exec(
        compile(torch_block.replace("progress=True", "progress=False"), "README.md (torch example)", "exec"), namespace
    )
    image, mask, run = namespace["image"], namespace["mask"], namespace["run"]
    # The model's outputs of every patch, in the batches sliding_window makes (the last 16
    # first), so that torch computes each from the same batch.
    patches = quilt.unfold(image, 128, 64)
    outputs = np.empty((len(patches), 1, 128, 128), np.float32)
    for stop in range(len(patches), 0, -16):
        start = max(0, stop - 16)
        outputs[start:stop] = np.asarray(run(patches[start:stop]))
    expected = quilt.reconstruct(outputs, image.shape[-2:], 64, window=quilt.window("gaussian", 128, np.float32))
    same = (
        mask.shape == expected.shape
        and mask.dtype == expected.dtype
        and np.array_equal(mask.view(np.uint32), expected.view(np.uint32))
    )
    print(
        f"README torch example: mask {mask.shape} {mask.dtype}: "
        + ("bit for bit reconstruct of all outputs" if same else "DIFFERS from reconstruct of all outputs"),
        flush=True,
    )
    return 0 if same else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--case")
    parser.add_argument("--method", choices=["quilt", "quilt-gaussian", "monai-constant", "monai-gaussian"])
    parser.add_argument("--out")
    parser.add_argument("--save")
    parser.add_argument(
        "--reps", type=int, default=3, help="timed calls of the method and passes of the predictor alone"
    )
    parser.add_argument("--readme", action="store_true")
    args = parser.parse_args()
    if args.readme:
        return run_readme()
    if not (args.case and args.method and args.out):
        parser.error("--case, --method and --out are required")
    return run_case(args)


if __name__ == "__main__":
    sys.exit(main())
