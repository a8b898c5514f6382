"""``python -m quilt``: the command line (see quilt._cli)."""

import sys

from quilt._cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m quilt"))
