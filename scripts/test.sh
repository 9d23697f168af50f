#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite in a Release build and again
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

mervane_install_system_packages

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

echo "== C++ suite (Release)"
cmake -S . -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --parallel
ctest --test-dir build/release --output-on-failure --parallel 2

echo "== C++ suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON -DMERVANE_BUILD_BENCH=OFF
cmake --build build/sanitize --parallel
ctest --test-dir build/sanitize --output-on-failure --parallel 2

echo "== Python module (built and installed by pip) and its suite"
python3 -m pip install --root-user-action=ignore ".[test]"
python3 -m pytest
