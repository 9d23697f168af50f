// The Python face of the store. This file only converts types: the store makes every decision and
// every refusal, and pybind11's standard translation turns its exceptions into Python ones
// (std::logic_error -> RuntimeError, std::invalid_argument -> ValueError, std::bad_alloc ->
// MemoryError, ...). The interpreter lock is held for every call: the store is not thread-safe.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "mervane/ClusteredPoints.h"

namespace py = pybind11;

PYBIND11_MODULE(mervane, m) {
    py::class_<ClusteredPoints>(m, "ClusteredPoints")
        // Always the Euclidean measure: the choice of distance is a native-only setting.
        .def(py::init<unsigned int, unsigned int>())
        // The array-like arrives as a fresh Eigen copy, so the caller's array is never touched.
        .def("insertVectors", &ClusteredPoints::insertVectors)
        // Returned by value: pybind11 moves the matrix to the heap and hands its buffer to NumPy
        // without copying the values; the array frees it when collected.
        .def("getRepresentatives", &ClusteredPoints::getRepresentativesAsMatrix);
}
