"""Where the harness lives, how it reports progress and how it reads one line a command prints.

Standard library only: every driver and worker may import it, whatever its environment.
"""

from __future__ import annotations

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")


def log(message: str, source: str = "bench") -> None:
    print(f"[{source}] {message}", file=sys.stderr, flush=True)


def first_line(cmd: list[str], env: dict[str, str] | None = None) -> str | None:
    """The first line `cmd` prints, or None where it cannot run, fails or prints nothing."""
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.splitlines()[0] if out else None
