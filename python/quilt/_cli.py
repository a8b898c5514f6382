"""The ``quilt-fold`` command line: ``quilt-fold demo`` and ``python -m quilt demo``."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from collections.abc import Callable, Sequence

import quilt
from quilt import _demo


def _int_at_least(minimum: int, kind: str) -> Callable[[str], int]:
    """An argparse type: an int >= `minimum`; anything else is a usage error (exit status 2)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a {kind} integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"expected a {kind} integer, got {value}")
        return value

    return parse


_positive_int = _int_at_least(1, "positive")
_non_negative_int = _int_at_least(0, "non-negative")


def _pair(parser: argparse.ArgumentParser, option: str, values: list[int]) -> tuple[int, int]:
    """One value for both axes, or two (height, width); more is a usage error."""
    if len(values) > 2:
        parser.error(f"{option}: expected one or two values, got {len(values)}")
    return (values[0], values[-1])


def _shown(pair: tuple[int, int]) -> str:
    return " ".join(str(value) for value in pair)


def _add_pair_option(
    parser: argparse.ArgumentParser, option: str, metavar: tuple[str, str], default: tuple[int, int], what: str
) -> None:
    """An option of one positive int for both axes or two (read back with `_pair`)."""
    parser.add_argument(
        option,
        nargs="+",
        type=_positive_int,
        metavar=metavar,
        default=list(default),
        help=f"{what}, or one value for both (default: {_shown(default)})",
    )


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog or "quilt-fold",
        description="Exact, parallel overlap-add of image patches. Run 'demo' to see it work.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {quilt.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    defaults = _demo.DemoSettings()
    demo = commands.add_parser(
        "demo",
        help="cut a synthetic image into patches and put it back together",
        description="Cuts a synthetic test image into patches, sets each patch's exposure on its "
        "own (as a per-patch model or filter would), puts the patches back as tiles "
        "without overlap, as overlapping patches averaged and as overlapping "
        "patches blended with reconstruct and a Hann window, and reports the seams "
        "each leaves, the reconstruction error, the time against a plain NumPy loop "
        "and the pool's thread count. Settings that would need more memory than is "
        "available are refused before anything is computed.",
    )
    _add_pair_option(demo, "--size", ("H", "W"), defaults.size, "image height and width")
    _add_pair_option(demo, "--patch", ("PH", "PW"), defaults.patch, "patch height and width")
    _add_pair_option(demo, "--stride", ("SH", "SW"), defaults.stride, "vertical and horizontal stride")
    demo.add_argument(
        "--channels", type=_positive_int, default=defaults.channels, help="number of channels (default: %(default)s)"
    )
    demo.add_argument(
        "--dtype", choices=sorted(_demo.DTYPES), default=defaults.dtype, help="element type (default: %(default)s)"
    )
    demo.add_argument(
        "--seed", type=_non_negative_int, default=defaults.seed, help="seed of the test image (default: %(default)s)"
    )
    demo.add_argument(
        "--output",
        metavar="PATH",
        default=defaults.output,
        help="where to write the PNG of four images side by side: original | "
        "tiles | overlap mean | overlap + Hann, pixels no patch covers left "
        "black (needs Pillow; default: %(default)s)",
    )
    demo.add_argument("--no-image", action="store_true", help="do not write the PNG")
    demo.set_defaults(parser=demo)
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """Runs the command line; returns the exit status (argparse exits with 2 on bad usage)."""
    parser = build_parser(prog)
    arguments = parser.parse_args(argv)
    demo_parser = arguments.parser
    settings = _demo.DemoSettings(
        size=_pair(demo_parser, "--size", arguments.size),
        patch=_pair(demo_parser, "--patch", arguments.patch),
        stride=_pair(demo_parser, "--stride", arguments.stride),
        channels=arguments.channels,
        dtype=arguments.dtype,
        seed=arguments.seed,
        output=None if arguments.no_image else arguments.output,
    )
    if settings.output is not None:
        # Checked now rather than when the picture is written, after the whole run.
        folder = os.path.dirname(os.path.abspath(settings.output))
        if not os.path.isdir(folder):
            print(f"{parser.prog} demo: error: --output: the folder {folder!r} does not exist", file=sys.stderr)
            return 1
    try:
        return _demo.run_demo(settings, sys.stdout)
    except BrokenPipeError:
        # Whoever read the report has gone (`quilt-fold demo | head -1`): stop quietly, with the
        # status of a process ended by SIGPIPE, as Unix tools do. The interpreter flushes
        # standard output once more at exit, which would report the broken pipe again, so that
        # flush goes to /dev/null.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 128 + signal.SIGPIPE
    except (ValueError, TypeError, MemoryError, OSError) as error:
        # quilt's messages name the argument and say what was wrong: one line is enough.
        print(f"{parser.prog} demo: error: {error}", file=sys.stderr)
        return 1
