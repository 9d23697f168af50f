#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds, and runs every test: the C++ suite in
# a Release build and again under AddressSanitizer + UndefinedBehaviorSanitizer, a minute of fuzzing
# each of the store and the weighted coreset, then the Python modules (built by pip into the clone's
# virtual environment, .venv/), the Python lint, formatting and types, and the Python suite. 7 to 10
# minutes on 15 cores, once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

# GoogleTest and Google Benchmark for the C++ suite and benchmarks; clang for the fuzz target
# (libFuzzer comes with clang only); clang-format for the C++ style (.clang-format); Java for the
# Spark tests' local session.
mervane_install_system_packages libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format-14 \
    default-jre-headless
mervane_venv

echo "== C++ formatting (clang-format-14, .clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

echo "== C++ suite (Release)"
cmake -S . -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --parallel
ctest --test-dir build/release --output-on-failure --no-tests=error --parallel 2

echo "== C++ suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON -DMERVANE_BUILD_BENCH=OFF
cmake --build build/sanitize --parallel
ctest --test-dir build/sanitize --output-on-failure --no-tests=error --parallel 2

echo "== Fuzzing the store and the weighted coreset for a minute each (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -DMERVANE_FUZZ=ON -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_BENCH=OFF
cmake --build build/fuzz --parallel 2
# New inputs go to build/fuzz/corpus-TARGET, the kept seeds in fuzz/corpus (the store's) and
# fuzz/corpus_weighted (saved images) are only read; a failing input is written to
# build/fuzz/crash-* (replay it with: build/fuzz/fuzz/TARGET <file>).
for target in fuzz_store fuzz_weighted; do
    mkdir -p "build/fuzz/corpus-$target"
    seeds=(fuzz/corpus_weighted)
    [ "$target" = fuzz_store ] && seeds=(fuzz/corpus)
    if ! "build/fuzz/fuzz/$target" -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix=build/fuzz/ "build/fuzz/corpus-$target" "${seeds[@]}" >"build/fuzz/$target.log" 2>&1; then
        tail -n 80 "build/fuzz/$target.log"
        echo "fuzzing $target failed: see build/fuzz/$target.log"
        exit 1
    fi
    grep -E '^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb)' "build/fuzz/$target.log"
done

echo "== Python module (built and installed by pip into .venv)"
python3 -m pip install ".[test,examples]"
echo "== Python lint and formatting (ruff)"
python3 -m ruff check .
python3 -m ruff format --check .
echo "== Python types (mypy over the package and its stubs, as pyproject.toml's [tool.mypy] says)"
python3 -m mypy
echo "== Python suite"
# pytest exits 5 when it collected nothing: a suite that ran no test has not passed.
status=0
python3 -m pytest || status=$?
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests" >&2
fi
exit "$status"
