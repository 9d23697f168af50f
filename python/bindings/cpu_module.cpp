// What the processor can run, for the loader that picks a build of the modules: compiled for any
// x86-64, and loaded before any of those builds.
#include <pybind11/pybind11.h>

#include "mervane/simd_level.h"

PYBIND11_MODULE(_cpu, m) {
    m.def("simd_level", &mervane::cpuSimdLevel,
          "The highest level this processor supports: 'baseline', 'avx2', 'avx512', or '' below the baseline.");
}
