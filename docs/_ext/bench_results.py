"""Tables of the recorded benchmark results, read from bench/results when the site is built, so
the figures on the performance pages are the records' own and name the commit they measured.

    .. bench-record:: 2026-12-21-vm-11.json
    .. bench-fold-table:: 2026-12-21-vm-11.json
    .. bench-sliding-table:: 2027-01-04-vm-sliding.json
    .. bench-dask-table:: 2026-12-20-vm-dask.json
"""

from __future__ import annotations

import json
from pathlib import Path

from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective


def seconds(value: float | None) -> str:
    if value is None:
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-6:.3g} µs"


def ratio(value: float | None) -> str:
    return "—" if value is None else f"{value:.2g}×"


def share(value: float | None) -> str:
    return "—" if value is None else f"{100 * value:.0f} %"


def shape_text(shape: dict) -> str:
    text = (
        f"{shape['c']}×{shape['h']}×{shape['w']}, {shape['ph']}×{shape['pw']}, "
        f"stride {shape['sh']}×{shape['sw']}, {shape['dtype']}"
    )
    return text + (f", {shape['window']}" if shape.get("window") else "")


def list_table(header: list[str], rows: list[list[str]], widths: str = "auto") -> list[str]:
    lines = [".. list-table::", "   :header-rows: 1", f"   :widths: {widths}", ""]
    for row in [header, *rows]:
        lines.append(f"   * - {row[0]}")
        lines.extend(f"     - {cell}" for cell in row[1:])
    return lines


class _RecordDirective(SphinxDirective):
    required_arguments = 1

    def record(self) -> dict:
        path = Path(self.config.bench_results_dir) / self.arguments[0]
        self.env.note_dependency(str(path))
        with path.open() as f:
            return json.load(f)

    def emit(self, lines: list[str]) -> list:
        container = self.parse_text_to_nodes("\n".join(lines))
        return container

    def parse_text_to_nodes(self, text: str) -> list:
        from docutils import nodes

        node = nodes.container()
        self.state.nested_parse(StringList(text.splitlines(), source=self.arguments[0]), self.content_offset, node)
        return node.children


class BenchRecord(_RecordDirective):
    """One line that says what a record measured: when, which commit, on what, with what."""

    def run(self) -> list:
        record = self.record()
        build = record.get("build", {})
        machine = record.get("machine", {})
        versions = record.get("versions", {})
        commit = build.get("commit")
        clean = {True: "a clean tree", False: "a changed tree", None: "tree state not recorded"}[
            build.get("tree_clean")
        ]
        memory = machine.get("memory_bytes")
        parts = [
            f"``{self.arguments[0]}``: {record.get('date', 'undated')[:10]},",
            f"commit ``{commit[:12]}`` ({clean})," if commit else "no commit recorded,",
            f"{machine.get('cpu_model', 'unknown processor')},",
            f"{machine.get('affinity_count', '?')} processors"
            + (f", {memory / 2**30:.0f} GiB" if memory else "")
            + ";",
            ", ".join(
                f"{name} {value}"
                for name, value in versions.items()
                if value and name in ("python", "numpy", "torch", "monai", "dask", "zarr", "compiler")
            )
            + ".",
        ]
        return self.emit([" ".join(parts)])


class BenchFoldTable(_RecordDirective):
    """bench/run.py's main table: quilt's fold against torch's and the copy limit."""

    def run(self) -> list:
        record = self.record()
        rows = []
        for name, case in record["shapes"].items():
            for threads, result in case["results"].items():
                torch = result.get("torch") or {}
                rows.append(
                    [
                        name if threads == "1" else "",
                        shape_text(case["shape"]) if threads == "1" else "",
                        threads,
                        seconds(result["quilt"]["median_s"]),
                        seconds(torch.get("median_s")),
                        ratio(result.get("quilt_over_torch")),
                        share(result.get("share_of_limit_beside", result.get("share_of_limit"))),
                    ]
                )
        return self.emit(
            list_table(
                ["case", "shape", "threads", "quilt", "torch fold", "quilt / torch", "share of copy limit"], rows
            )
        )


class BenchSlidingTable(_RecordDirective):
    """bench/sliding.py: the time quilt and MONAI add beside the same predictor."""

    def run(self) -> list:
        record = self.record()
        rows = []
        for case in record["cases"]:
            by_threads = record["results"].get(case["name"], {})
            for threads, methods in by_threads.items():
                quilt = methods.get("quilt", {})
                monai = methods.get("monai-constant", {})
                rows.append(
                    [
                        case["name"] if threads == "1" else "",
                        threads,
                        seconds(quilt.get("added_within_s")),
                        seconds(monai.get("added_within_s")),
                        f"{quilt.get('peak_growth_bytes', 0) / 2**20:.0f} / "
                        f"{monai.get('peak_growth_bytes', 0) / 2**20:.0f} MiB",
                    ]
                )
        return self.emit(
            list_table(
                ["case", "threads", "quilt: time added", "MONAI: time added", "peak growth, quilt / MONAI"], rows
            )
        )


class BenchDaskTable(_RecordDirective):
    """bench/dask_scaling.py: Zarr to Zarr through quilt.dask against quilt.fold."""

    def run(self) -> list:
        record = self.record()
        single, threaded = record["single"], record["threads"]
        rows = [
            ["quilt.fold, in memory (the fold alone)", "1 process", seconds(single["fold"]["median_s"]), "yes"],
            ["quilt.fold, Zarr to memory to Zarr", "1 process", seconds(single.get("end_to_end_s")), "yes"],
            [
                "quilt.dask, threaded scheduler",
                f"{threaded.get('dask_threads', '?')} Dask threads",
                seconds(threaded.get("median_s")),
                "yes" if threaded.get("same_as_fold") else "no",
            ],
        ]
        for run in record["clusters"]:
            rows.append(
                [
                    "quilt.dask, LocalCluster",
                    f"{run['workers']} workers × {run['native_threads']} native threads",
                    seconds(run["median_s"]),
                    "yes" if run.get("same_as_fold") else "no",
                ]
            )
        return self.emit(list_table(["run", "processes and threads", "time", "= quilt.fold"], rows))


def setup(app):
    app.add_config_value("bench_results_dir", "", "env")
    app.add_directive("bench-record", BenchRecord)
    app.add_directive("bench-fold-table", BenchFoldTable)
    app.add_directive("bench-sliding-table", BenchSlidingTable)
    app.add_directive("bench-dask-table", BenchDaskTable)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
