"""The printed side of the results: times, ratios and shares as text, and the markdown tables of
the fold benchmarks (bench.run): the fold against its peers, the patch workflow, the package's
calls.
"""

from __future__ import annotations

from bench import shapes as shapes_mod


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs" if seconds < 1e-5 else f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms" if seconds < 1e-2 else f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(x: float | None) -> str:
    if x is None:
        return "—"
    if x >= 1:
        return f"{x:.0f}×" if x >= 100 else f"{x:.1f}×" if x >= 10 else f"{x:.2f}×"
    # Two significant figures, so that 0.0012 (quilt far faster) does not read as 0.00.
    return f"{x:#.2g}×"


def fmt_share(x: float | None) -> str:
    if x is None:
        return "—"
    return f"{100 * x:.0f} %" if x >= 0.1 else f"{100 * x:.1f} %" if x >= 0.001 else "<0.1 %"


def table_head(head: list[str]) -> list[str]:
    """A Markdown table's first two lines: the column names, then the rule under them."""
    return ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]


def package_table(package: dict, thread_counts, bandwidth, tiny_doc) -> str:
    """The package's calls: reconstruct, coverage and unfold against the fold (unfold against
    torch's too), tiny calls, the 3-D fold."""
    builds = [b for b in ("baseline", "current") if b in package]
    lines = ["| call | case | threads | " + " | ".join(builds) + " |", "|---|---|---|" + "---|" * len(builds)]

    def cell(build, t, pick):
        try:
            value = pick(package[build][str(t)])
        except (KeyError, TypeError):
            value = None
        return "—" if value is None else value

    def torch_unfold(t, name):
        shapes = package.get("torch", {}).get(str(t), {}).get("shapes", {})
        return shapes.get(name, {}).get("unfold")

    current = package["current"][str(thread_counts[0])]
    for name, rec in current["reconstruct"].items():
        for t in thread_counts:
            for what in ("fold", "reconstruct"):
                values = [cell(b, t, lambda d: fmt_time(d["reconstruct"][name][what]["median_s"])) for b in builds]
                lines.append(f"| quilt.{what} | {name}: {rec['describe']} | {t} | " + " | ".join(values) + " |")
            ratios = [cell(b, t, lambda d: f"{d['reconstruct'][name]['reconstruct_over_fold']:.2f}×") for b in builds]
            lines.append(f"| reconstruct / fold | {name} | {t} | " + " | ".join(ratios) + " |")
            for what, label in (("coverage", "coverage"), ("unfold", "unfold"), ("unfold_out", "unfold, out=")):
                values = [cell(b, t, lambda d: fmt_time(d["reconstruct"][name][what]["median_s"])) for b in builds]
                lines.append(f"| quilt.{label} | {name} | {t} | " + " | ".join(values) + " |")
                key = f"{what}_over_fold"
                ratios = [cell(b, t, lambda d: f"{d['reconstruct'][name][key]:.2f}×") for b in builds]
                lines.append(f"| {label} / fold | {name} | {t} | " + " | ".join(ratios) + " |")
            torch = torch_unfold(t, name)
            if torch:
                lines.append(
                    f"| torch unfold | {name} | {t} | " + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |"
                )
                ratios = [
                    cell(b, t, lambda d: fmt_ratio(d["reconstruct"][name]["unfold"]["median_s"] / torch["median_s"]))
                    for b in builds
                ]
                lines.append(f"| unfold / torch | {name} | {t} | " + " | ".join(ratios) + " |")
    if current.get("tiny"):
        for t in thread_counts:
            for what, label in (
                ("fold", "quilt.fold"),
                ("fold_out", "quilt.fold, out="),
                ("reconstruct", "quilt.reconstruct"),
                ("unfold", "quilt.unfold"),
                ("unfold_out", "quilt.unfold, out="),
            ):
                values = [cell(b, t, lambda d: fmt_time(d["tiny"][what]["median_s"])) for b in builds]
                lines.append(f"| {label} | tiny: {current['tiny']['describe']} | {t} | " + " | ".join(values) + " |")
            torch = (tiny_doc or {}).get("results", {}).get(str(t), {}).get("torch")
            if torch:
                lines.append(
                    f"| torch fold | tiny | {t} | " + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |"
                )
            torch = torch_unfold(t, "tiny")
            if torch:
                lines.append(
                    f"| torch unfold | tiny | {t} | " + " | ".join(fmt_time(torch["median_s"]) for _ in builds) + " |"
                )
    for name, rec in (current.get("half") or {}).items():
        for fmt in rec.get("formats", {}):
            for t in thread_counts:
                for call in ("fold", "reconstruct"):
                    for key, label in ((f"{call}_float32", f"quilt.{call}, float32"), (call, f"quilt.{call}, {fmt}")):
                        values = [
                            cell(b, t, lambda d: fmt_time(d["half"][name]["formats"][fmt][key]["median_s"]))
                            for b in builds
                        ]
                        lines.append(f"| {label} | {name}: {rec['describe']} | {t} | " + " | ".join(values) + " |")
                    ratios = [
                        cell(b, t, lambda d: f"{d['half'][name]['formats'][fmt][call + '_over_float32']:.2f}×")
                        for b in builds
                    ]
                    lines.append(f"| {call}, {fmt} / float32 | {name} | {t} | " + " | ".join(ratios) + " |")
    volume = current.get("volume")
    if volume and "quilt" in volume:
        numpy_rec = package["current"].get("1", {}).get("volume", {}).get("numpy")
        for t in thread_counts:
            rec = package["current"][str(t)]["volume"]
            values = [cell(b, t, lambda d: fmt_time(d["volume"]["quilt"]["median_s"])) for b in builds]
            lines.append(f"| _fold (3-D) | {volume['describe']} | {t} | " + " | ".join(values) + " |")
            share = fmt_share(rec["bytes_moved"] / bandwidth[t]["best_bytes_per_s"] / rec["quilt"]["median_s"])
            lines.append(
                f"| share of copy limit | 3-D | {t} | "
                + " | ".join(share if b == "current" else "—" for b in builds)
                + " |"
            )
        if numpy_rec:
            lines.append(
                "| NumPy loop (1 thread) | 3-D | 1 | "
                + " | ".join(fmt_time(numpy_rec["median_s"]) if b == "current" else "—" for b in builds)
                + " |"
            )
    return "\n".join(lines)


def markdown_table(names, thread_counts, shape_docs, include_torch: bool) -> str:
    head = ["case", "shape", "threads", "quilt"]
    if include_torch:
        head += ["torch fold", "quilt / torch"]
    head += ["fold_columns"]
    if include_torch:
        head += ["fold_columns / torch"]
    head += ["NumPy loop", "quilt / NumPy", "copy limit", "share of limit", "share, limit beside"]
    if include_torch:
        head += ["= torch"]
    rows = table_head(head)
    for n in names:
        d = shape_docs[n]
        s = shapes_mod.SHAPES[n]
        for i, t in enumerate(thread_counts):
            r = d["results"][str(t)]
            numpy_rec = r["numpy"]
            if numpy_rec is None:
                numpy_cell = "—"
            elif numpy_rec["skipped"]:
                numpy_cell = f"skipped (~{numpy_rec['estimate_s']:.0f} s)"
            else:
                numpy_cell = fmt_time(numpy_rec["median_s"])
            cells = [n if i == 0 else "", s.describe() if i == 0 else "", str(t), fmt_time(r["quilt"]["median_s"])]
            if include_torch:
                cells += [fmt_time(r["torch"]["median_s"] if r["torch"] else None), fmt_ratio(r["quilt_over_torch"])]
            cells += [fmt_time(r["columns"]["median_s"])]
            if include_torch:
                cells += [fmt_ratio(r["columns_over_torch"])]
            cells += [
                numpy_cell,
                fmt_ratio(r["quilt_over_numpy"]),
                fmt_time(r["limit_s"]),
                fmt_share(r["share_of_limit"]),
                fmt_share(r.get("share_of_limit_beside")),
            ]
            if include_torch:
                eq = d["checks"]["quilt_equals_torch"]
                cells += [("yes" if eq else "NO") if i == 0 else ""]
            rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def workflow_table(names, thread_counts, shape_docs, include_torch: bool) -> str:
    head = [
        "case",
        "threads",
        "fold",
        "coverage",
        "coverage / fold",
        "reconstruct",
        "reconstruct / fold",
        "unfold",
        "unfold / fold",
    ]
    if include_torch:
        head += ["torch unfold", "unfold / torch"]
    rows = table_head(head)
    for n in names:
        for i, t in enumerate(thread_counts):
            r = shape_docs[n]["results"][str(t)]
            flow = r["workflow"]
            cells = [
                n if i == 0 else "",
                str(t),
                fmt_time(flow["fold"]["median_s"]),
                fmt_time(flow["coverage"]["median_s"]),
                fmt_ratio(flow["coverage_over_fold"]),
                fmt_time(flow["reconstruct"]["median_s"]),
                fmt_ratio(flow["reconstruct_over_fold"]),
                fmt_time(flow["unfold"]["median_s"]),
                fmt_ratio(flow["unfold_over_fold"]),
            ]
            if include_torch:
                torch_unfold = flow["torch_unfold"]
                cells += [
                    fmt_time(torch_unfold["median_s"] if torch_unfold else None),
                    fmt_ratio(flow["unfold_over_torch"]),
                ]
            rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)
