"""
Performance against torch and MONAI, from the recorded results
==============================================================

These plots are drawn from the benchmark results kept in ``bench/results`` — the current
baseline of each machine, each naming the commit it measured — not from a run made while the
site is built. ``make bench`` and ``make bench-sliding`` make such records, and
``bench/compare.py A.json B.json`` sets two of them side by side.
"""

import json
import os
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np


def results_folder():
    given = os.environ.get("QUILT_BENCH_RESULTS")
    if given:
        return Path(given)
    here = Path.cwd().resolve()
    for folder in (here, *here.parents):
        if (folder / "bench" / "results").is_dir():
            return folder / "bench" / "results"
    raise FileNotFoundError("bench/results not found above " + str(here))


def record(name):
    with open(results_folder() / name) as f:
        return json.load(f)


def describe(document):
    build = document["build"]
    return f"{document['machine']['cpu_model']}, {document['date'][:10]}, commit {build['commit'][:10]}"


# %%
# The fold against torch's, case by case
# --------------------------------------
# quilt's ``fold_add`` and ``torch.nn.functional.fold`` (torch 2.13, CPU) on the same data, at
# one thread and at all 15, on the two machines; the outputs were bit-identical on every case.
# Times on a logarithmic scale: lower is faster.

machines = ["2026-12-21-vm-11.json", "2026-12-20-vm-kernel.json"]
fig, axes = plt.subplots(1, 2, figsize=(12, 4.4), constrained_layout=True, sharey=True)
for axis, name in zip(axes, machines):
    document = record(name)
    cases = [case for case in document["shapes"] if case != "tiny"]
    positions = np.arange(len(cases))
    for offset, (threads, peer, colour) in enumerate(
        [("1", "quilt", "C0"), ("1", "torch", "C1"), ("15", "quilt", "C2"), ("15", "torch", "C3")]
    ):
        times = [document["shapes"][case]["results"][threads][peer]["median_s"] * 1e3 for case in cases]
        axis.bar(
            positions + (offset - 1.5) * 0.2,
            times,
            0.2,
            color=colour,
            label=f"{peer}, {threads} thread{'s' if threads != '1' else ''}",
        )
    axis.set_yscale("log")
    axis.set_xticks(positions, cases, rotation=20)
    axis.set_title(describe(document), fontsize=10)
axes[0].set_ylabel("time per fold [ms]")
axes[0].legend(fontsize=8)
plt.show()

# %%
# Against the copy limit
# ----------------------
# The share of the machine's copy bandwidth each fold reaches: the bytes it must move (patches
# read, output written) at the ``memcpy`` rate measured beside it. 100 % is as fast as memory
# allows; tiles pass it on all cores because their stores go around the caches.

fig, axis = plt.subplots(figsize=(7, 3.8), constrained_layout=True)
document = record(machines[0])
cases = [case for case in document["shapes"] if case != "tiny"]
for offset, threads in enumerate(["1", "15"]):
    shares = [100 * document["shapes"][case]["results"][threads]["share_of_limit_beside"] for case in cases]
    axis.bar(
        np.arange(len(cases)) + (offset - 0.5) * 0.4,
        shares,
        0.4,
        label=f"{threads} thread{'s' if threads != '1' else ''}",
    )
axis.axhline(100, color="0.5", linewidth=0.8)
axis.set_xticks(np.arange(len(cases)), cases, rotation=20)
axis.set_ylabel("share of the copy limit [%]")
axis.set_title(describe(document), fontsize=10)
axis.legend()
plt.show()

# %%
# Sliding-window inference against MONAI
# --------------------------------------
# The time each adds beside the same torch predictor (its total less the predictor's time
# inside the call), ``quilt.sliding_window`` without a window against MONAI's
# ``sliding_window_inference`` with a constant map.

document = record("2027-01-04-vm-sliding.json")
cases = [case["name"] for case in document["cases"]]
# The thread counts the run measured (one, or one and all).
counts = [str(threads) for threads in document["thread_counts"]]
fig, axes = plt.subplots(
    1, len(counts), figsize=(6 * len(counts), 4.2), constrained_layout=True, sharey=True, squeeze=False
)
for axis, threads in zip(axes[0], counts):
    for offset, (method, label) in enumerate([("quilt", "quilt"), ("monai-constant", "MONAI")]):
        added = [document["results"][case][threads][method]["added_within_s"] * 1e3 for case in cases]
        axis.bar(np.arange(len(cases)) + (offset - 0.5) * 0.4, added, 0.4, label=label)
    axis.set_yscale("log")
    axis.set_xticks(np.arange(len(cases)), cases, rotation=35, ha="right", fontsize=8)
    axis.set_title(f"{threads} thread{'s' if threads != '1' else ''}")
axes[0][0].set_ylabel("time added beside the predictor [ms]")
axes[0][0].legend()
fig.suptitle(describe(document), fontsize=10)
plt.show()
