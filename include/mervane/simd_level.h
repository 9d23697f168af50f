// Which instruction level the library was built for, and which the processor running it can take.
// One wheel carries a build of the native modules per level and loads the one the processor can run;
// these say which that is, from C++ as from Python.
#pragma once

namespace mervane {

// The level this copy of the library was compiled for: "baseline" (x86-64-v2: SSE4.2 and POPCNT),
// "avx2" (x86-64-v3: AVX2, FMA, BMI2), "avx512" (x86-64-v4: AVX-512 F, CD, VL, DQ and BW, in the
// reduction, the Lloyd pass and the copies of rows; AVX2 elsewhere) or "native" (the instruction
// set of the machine that built it, the default of the CMake build).
const char* simdLevel() noexcept;

// The highest of "baseline", "avx2" and "avx512" that this processor and its operating system
// support, or "" on a processor below the baseline. Asks the processor itself (cpuid and xgetbv),
// so an emulator's or a virtual machine's model is what counts, not the host's.
const char* cpuSimdLevel() noexcept;

}  // namespace mervane
