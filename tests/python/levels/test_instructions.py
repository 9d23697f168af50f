"""What each installed build of the native modules may execute, read from its machine code: the
baseline build has no AVX at all (no VEX- or EVEX-encoded instruction, so no ymm or zmm register),
the AVX2 build nothing of AVX-512 (no zmm, no mask register, no xmm16-31 or ymm16-31)."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import _mervane_simd
from _mervane_simd import _cpu

OBJDUMP = shutil.which("objdump")

# An instruction line of `objdump -d --no-show-raw-insn`: "  address:\tmnemonic operands".
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\t(\S+)\s*(.*)$")
AVX512 = re.compile(r"%zmm|%k[0-7]\b|%[xy]mm(1[6-9]|2[0-9]|3[01])\b|\{%k")
# Every AVX and AVX-512 mnemonic starts with "v" and takes a vector register; the few other "v"
# instructions (verr, verw, vmcall, ...) take none.
AVX = re.compile(r"%[xyz]mm")


def lines_matching(path, wanted):
    if OBJDUMP is None:
        pytest.skip("objdump (binutils) is not installed")
    listing = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", str(path)], capture_output=True, text=True)
    assert listing.returncode == 0, listing.stderr
    hits = []
    for line in listing.stdout.splitlines():
        found = INSTRUCTION.match(line)
        if found and wanted(found.group(1), found.group(2)):
            hits.append(line.strip())
    return hits


def modules(level):
    return [Path(_mervane_simd.module_file(level, stem)) for stem in _mervane_simd.STEMS]


def is_avx(mnemonic, operands):
    return mnemonic.startswith("v") and AVX.search(operands) is not None


def is_avx512(mnemonic, operands):
    return AVX512.search(operands) is not None


@pytest.mark.parametrize(
    "path", [*modules("baseline"), Path(_cpu.__file__)], ids=lambda p: f"{p.parent.name}/{p.name.split('.')[0]}"
)
def test_the_baseline_build_and_the_processor_check_use_no_avx(path):
    assert lines_matching(path, is_avx)[:5] == []


@pytest.mark.parametrize("path", modules("avx2"), ids=lambda p: p.name.split(".")[0])
def test_the_avx2_build_uses_no_avx512(path):
    assert lines_matching(path, is_avx512)[:5] == []


def test_the_checks_see_the_instructions_they_look_for():
    # The AVX-512 build's engine holds both kinds, so neither pattern is one that nothing matches.
    engine = modules("avx512")[1]
    assert engine.name.startswith("_engine")
    assert lines_matching(engine, is_avx512) and lines_matching(engine, is_avx)
    assert lines_matching(modules("avx2")[0], is_avx)
