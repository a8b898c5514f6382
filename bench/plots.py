"""The chart beside a fold benchmark's results: quilt's, torch's and the copy limit's time per
case and thread count, on a log scale (only where matplotlib can be imported)."""

from __future__ import annotations


def draw_chart(names, thread_counts, shape_docs, path: str) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    series = []
    for t in thread_counts:
        series.append((f"quilt, {t} thr.", [shape_docs[n]["results"][str(t)]["quilt"]["median_s"] for n in names]))
        if shape_docs[names[0]]["results"][str(t)]["torch"]:
            series.append((f"torch, {t} thr.", [shape_docs[n]["results"][str(t)]["torch"]["median_s"] for n in names]))
        series.append((f"copy limit, {t} thr.", [shape_docs[n]["results"][str(t)]["limit_s"] for n in names]))
    fig, ax = plt.subplots(figsize=(11, 5))
    width = 0.8 / len(series)
    for k, (label, values) in enumerate(series):
        ax.bar([i + k * width for i in range(len(names))], values, width, label=label)
    ax.set_xticks([i + 0.4 - width / 2 for i in range(len(names))], names)
    ax.set_yscale("log")
    ax.set_ylabel("seconds per call (median)")
    ax.legend(fontsize="small", ncols=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True
