#!/usr/bin/env bash
# Installs what is missing (Debian packages, then the module with the examples' Python packages) and
# runs the streaming demo; arguments go to the demo (try --help). The picture goes to
# build/stream_demo.png unless --png says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

mervane_install_system_packages
python3 -m pip install --root-user-action=ignore ".[examples]"
mkdir -p build
python3 examples/stream_demo.py --png build/stream_demo.png "$@"
