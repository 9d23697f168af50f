#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds, runs clang-tidy over src/ and every
# test: the C++ suite in a Release build and again under AddressSanitizer + UndefinedBehaviorSanitizer,
# a minute of fuzzing each of the store and the weighted coreset, then the wheel (scripts/wheel.sh, in
# the clone's virtual environment, .venv/), the Python lint, formatting and types, and the Python suite against the
# wheel installed into a fresh virtual environment whose PATH holds no compiler: the whole suite at
# the processor's own level and, for the engine, the estimator, the store and the builds' checks,
# again at every lower level it runs. 7 to 10 minutes on 15 cores, once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

# GoogleTest and Google Benchmark for the C++ suite and benchmarks; clang for the fuzz target
# (libFuzzer comes with clang only); clang-format for the C++ style (.clang-format); Java for the
# Spark tests' local session; clang-tidy for the checks of .clang-tidy over src/; qemu-user for the
# wheel's runs on emulated older processors.
mervane_install_system_packages libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format-14 \
    clang-tidy-14 default-jre-headless qemu-user
mervane_venv
unset MERVANE_SIMD

echo "== C++ formatting (clang-format-14, .clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

echo "== C++ suite (Release)"
cmake -S . -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build/release --parallel
ctest --test-dir build/release --output-on-failure --no-tests=error --parallel 2

echo "== clang-tidy over src/ (.clang-tidy: any finding fails)"
run-clang-tidy-14 -quiet -p build/release "$PWD/src/"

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

echo "== The wheel (scripts/wheel.sh)"
bash scripts/wheel.sh build/wheel/dist
wheel=$(ls "$PWD"/build/wheel/dist/mervane-*.whl)

# A PATH with every command of this one but the compilers and .venv, so that nothing the wheel's
# environment installs or runs can build native code.
nocc=build/wheel/path
rm -rf "$nocc"
mkdir -p "$nocc"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
    [ -d "$dir" ] && [ "$dir" != "$VIRTUAL_ENV/bin" ] || continue
    for cmd in "$dir"/*; do
        name=${cmd##*/}
        [ -x "$cmd" ] && [ ! -e "$nocc/$name" ] || continue
        case $name in
            cc | c++ | c89 | c99 | cpp | gcc | g++ | clang | clang++ | gcc-[0-9]* | g++-[0-9]* | cpp-[0-9]* | clang-[0-9]* | \
                clang++-[0-9]* | *-gcc | *-g++ | *-gcc-[0-9]* | *-g++-[0-9]* | *-cpp-[0-9]*) continue ;;
        esac
        ln -s "$cmd" "$nocc/$name"
    done
done
env_dir=$PWD/build/wheel/env
echo "== installing $wheel into a fresh virtual environment, with no compiler on the PATH"
python3 -m venv --clear "$env_dir"
export VIRTUAL_ENV=$env_dir PATH="$env_dir/bin:$PWD/$nocc"
hash -r
for compiler in cc c++ gcc g++ clang++; do
    if command -v "$compiler" >/dev/null; then
        echo "a compiler is still on the PATH: $(command -v "$compiler")" >&2
        exit 1
    fi
done
python3 -m pip install -q "$wheel[test,examples]"
echo "== Python lint and formatting (ruff)"
python3 -m ruff check .
python3 -m ruff format --check .
echo "== Python types (mypy over the package and its stubs, as pyproject.toml's [tool.mypy] says)"
python3 -m mypy
# pytest exits 5 when it collected nothing: a suite that ran no test has not passed.
status=0
levels=$(python3 -c 'import _mervane_simd as s; print(*s.LEVELS[: s.LEVELS.index(s.supported())])')
for level in $levels; do
    echo "== Python suite at MERVANE_SIMD=$level: the engine, the estimator, the store, the builds"
    MERVANE_SIMD=$level python3 -m pytest -q tests/python/engine tests/python/estimator tests/python/store \
        tests/python/levels || status=$?
done
echo "== Python suite (at the processor's level: $(python3 -c 'import mervane_sklearn as m; print(m.__simd__)'))"
python3 -m pytest || status=$?
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests" >&2
fi
exit "$status"
