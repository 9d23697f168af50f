"""python -m mervane_sklearn: the mervane-cluster command."""

import sys

from mervane_sklearn.cli import main

if __name__ == "__main__":
    sys.exit(main())
