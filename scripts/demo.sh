#!/usr/bin/env bash
# Installs what is missing (Debian packages, then mervane with the examples' Python packages, into
# the clone's virtual environment, .venv/) and runs the side-by-side demo; arguments go to the demo
# (try --help). The pictures go to build/stream_demo.png and build/stream_demo_elbow.png unless
# --png and --elbow-png say otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

mervane_install_system_packages
mervane_venv
python3 -m pip install ".[examples]"
mkdir -p build
python3 examples/stream_demo.py --png build/stream_demo.png --elbow-png build/stream_demo_elbow.png "$@"
