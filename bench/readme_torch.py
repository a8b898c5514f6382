"""Runs the README's torch example of quilt.sliding_window and checks what it gives.

    .venv/bin/python -m bench.readme_torch

The torch environment of the benchmarks (build/bench-torch-venv) has Python 3.11, which cannot
load quilt's module (CPython 3.12 and later), and no torch for 3.12 and later is at hand. So the
example's code runs as it is written, across two processes: its torch statements (the model and
`run`) in the torch environment, which answers each batch with `run(batch)`; its statements that
call quilt here, with `run` handing each batch to that process. The check: the result has the
image's size and one channel, and is bit for bit quilt.reconstruct of the model's outputs of all
the patches, computed in the same batches.
"""

from __future__ import annotations

import ast
import io
import os
import re
import subprocess
import sys

import numpy as np

from bench.environments import torch_python
from bench.harness import ROOT

README = os.path.join(ROOT, "README.md")

# Runs in the torch environment: the example's torch statements, then run() on every batch that
# arrives on standard input (a length line, then an .npy), its output sent back the same way.
SERVER = r"""
import io, sys
import numpy as np
import torch

source = sys.stdin.buffer.read(int(sys.stdin.buffer.readline()))
torch.manual_seed(0)
namespace = {"np": np}
exec(compile(source, "README.md (torch statements)", "exec"), namespace)
run = namespace["run"]
while header := sys.stdin.buffer.readline():
    batch = np.load(io.BytesIO(sys.stdin.buffer.read(int(header))), allow_pickle=False)
    buffer = io.BytesIO()
    np.save(buffer, np.asarray(run(batch)))
    sys.stdout.buffer.write(b"%d\n" % buffer.tell() + buffer.getvalue())
    sys.stdout.buffer.flush()
"""


def readme_blocks(section: str) -> list[str]:
    with open(README, encoding="utf-8") as f:
        text = f.read()
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, flags=re.DOTALL)


def split_statements(source: str) -> tuple[str, str]:
    """(the statements that do not call quilt, those that do), each in the README's order."""
    tree = ast.parse(source)
    torch_part, quilt_part = [], []
    for statement in tree.body:
        text = ast.get_source_segment(source, statement)
        assert text is not None
        calls_quilt = any(isinstance(node, ast.Name) and node.id == "quilt" for node in ast.walk(statement))
        (quilt_part if calls_quilt else torch_part).append(text)
    return "\n".join(torch_part) + "\n", "\n".join(quilt_part) + "\n"


class TorchSide:
    def __init__(self, torch_statements: str) -> None:
        self.process = subprocess.Popen([torch_python(), "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        code = torch_statements.encode()
        self._send(b"%d\n" % len(code) + code)
        self.batches = 0

    def _send(self, data: bytes) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def run(self, batch: np.ndarray) -> np.ndarray:
        buffer = io.BytesIO()
        np.save(buffer, np.ascontiguousarray(batch))
        self._send(b"%d\n" % buffer.tell() + buffer.getvalue())
        assert self.process.stdout is not None
        header = self.process.stdout.readline()
        if not header:
            raise RuntimeError(f"the torch process ended (exit code {self.process.wait()})")
        self.batches += 1
        return np.load(io.BytesIO(self.process.stdout.read(int(header))), allow_pickle=False)

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


def main() -> int:
    import quilt

    numpy_block, torch_block = readme_blocks("Sliding-window inference")[:2]
    torch_statements, quilt_statements = split_statements(torch_block)
    namespace: dict = {}
    exec(compile(numpy_block, "README.md (NumPy example)", "exec"), namespace)
    side = TorchSide(torch_statements)
    try:
        namespace["run"] = side.run
        exec(compile(quilt_statements, "README.md (torch example)", "exec"), namespace)
        image, mask = namespace["image"], namespace["mask"]
        batches = side.batches
        # The same patches in the same batches, all at once, then reconstruct.
        patches = quilt.unfold(image, 128, 64)
        outputs = np.concatenate([side.run(patches[start : start + 16]) for start in range(0, len(patches), 16)])
    finally:
        side.close()
    expected = quilt.reconstruct(outputs, image.shape[-2:], 64, window=quilt.window("gaussian", 128, np.float32))
    problems = []
    if mask.shape != (1, *image.shape[-2:]) or mask.dtype != np.float32:
        problems.append(f"the mask is {mask.dtype} {mask.shape}")
    elif not np.array_equal(mask.view(np.uint32), expected.view(np.uint32)):
        problems.append("the mask differs from reconstruct of all the model's outputs")
    print(
        f"README torch example: {batches} batches through the model, mask {mask.shape} "
        f"{mask.dtype}: " + ("; ".join(problems) if problems else "bit for bit reconstruct of all outputs"),
        flush=True,
    )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
