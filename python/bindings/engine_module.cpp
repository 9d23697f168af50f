// The Python face of the weighted coreset engine (imported as mervane_sklearn._engine). This file
// only converts types: the engine checks every value, and pybind11's standard translation turns its
// exceptions into Python ones (std::invalid_argument -> ValueError, std::bad_alloc -> MemoryError).
// Argument validation in the scikit-learn sense lives in the Python package above it.
//
// The interpreter lock is released while the engine works, so that other Python threads (a Dask
// worker's, say) run meanwhile; a coreset is not thread-safe, so each one has a mutex of its own,
// taken after the interpreter lock is released, and calls from several threads on one coreset
// take turns.
//
// Every coreset reduces its full buffers on as many threads as the module's setting says: every
// core the process may run on, or OMP_NUM_THREADS when set, as OpenMP does for scikit-learn. The
// two C functions below expose the setting to threadpoolctl (see _threads.py), so that
// threadpool_limits caps these threads as it caps BLAS and OpenMP.
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mervane/WeightedCoreset.h"
#include "mervane/lloyd_pass.h"
#include "mervane/simd_level.h"

namespace py = pybind11;
using mervane::WeightedCoreset;
using mervane::WeightedPoints;

void bindWeightedKMeans(py::module_& m);  // kmeans_binding.cpp
void bindNearestCentres(py::module_& m);  // nearest_binding.cpp

namespace {

int defaultThreads() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);  // "4" or the first of a list such as "4,2"
        if (end != env && n >= 1 && n <= 4096) return static_cast<int>(n);
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 1) return CPU_COUNT(&cpus);
    return 1;
}

std::atomic<int> threadSetting{defaultThreads()};

}  // namespace

extern "C" __attribute__((visibility("default"))) int mervane_get_num_threads() { return threadSetting.load(); }
extern "C" __attribute__((visibility("default"))) void mervane_set_num_threads(int n) {
    threadSetting.store(n < 1 ? 1 : n);
}

namespace {

using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Single-precision rows pass as they are: no double-precision copy of a float32 batch is made.
using Rows32 = py::array_t<float, py::array::c_style>;
using Weights = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Coreset {
    explicit Coreset(WeightedCoreset c) : core(std::move(c)) {}
    WeightedCoreset core;
    std::mutex turn;
};

// The module's thread setting, applied before work that may fill buffers.
void followThreadSetting(WeightedCoreset& c) {
    const auto threads = static_cast<std::size_t>(threadSetting.load());
    if (c.threads() != threads) c.setThreads(threads);
}

// Runs f on the coreset with the interpreter lock released and the coreset's mutex held.
template <typename F>
auto locked(Coreset& c, F&& f) {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> hold(c.turn);
    return f(c.core);
}

// A NumPy array over the vector's buffer, which the array then owns; nothing is copied.
py::array_t<double> handOver(std::vector<double>& values, std::vector<py::ssize_t> shape) {
    auto box = std::make_unique<std::vector<double>>(std::move(values));
    py::capsule owner(box.get(), [](void* p) { delete static_cast<std::vector<double>*>(p); });
    const double* data = box.release()->data();
    return py::array_t<double>(std::move(shape), data, owner);
}

// (points, weights, means, spreads); the engine's reads come with all four.
py::tuple toArrays(WeightedPoints points) {
    const auto n = static_cast<py::ssize_t>(points.size());
    const auto d = static_cast<py::ssize_t>(points.dimension);
    return py::make_tuple(handOver(points.coordinates, {n, d}), handOver(points.weights, {n}),
                          handOver(points.means, {n, d}), handOver(points.spreads, {n}));
}

template <typename R>
void insert(Coreset& self, const R& rows, const std::optional<Weights>& weights) {
    if (rows.ndim() != 2) throw py::value_error("rows must be a 2-D array");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    const auto d = static_cast<std::size_t>(rows.shape(1));
    if (weights && (weights->ndim() != 1 || static_cast<std::size_t>(weights->shape(0)) != n)) {
        throw py::value_error("weights must be a 1-D array with one value per row");
    }
    const auto* data = rows.data();
    const double* w = weights ? weights->data() : nullptr;
    locked(self, [&](WeightedCoreset& c) {
        followThreadSetting(c);
        c.insert(data, n, d, w);
    });
}

// One Lloyd pass of a batch against the centres on the module's threads: (sums (k, d), weights
// (k,), costs (k,), labels (n,) or None, squared distances (n,) or None).
template <typename R>
py::tuple lloydPass(const R& rows, const std::optional<Weights>& weights, const Rows& centres, bool wantLabels,
                    bool wantDistances) {
    if (rows.ndim() != 2) throw py::value_error("rows must be a 2-D array");
    if (centres.ndim() != 2) throw py::value_error("centres must be a 2-D array");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    const auto d = static_cast<std::size_t>(rows.shape(1));
    const auto k = static_cast<std::size_t>(centres.shape(0));
    if (static_cast<std::size_t>(centres.shape(1)) != d) {
        throw py::value_error("centres have " + std::to_string(centres.shape(1)) + " features, the rows " +
                              std::to_string(d));
    }
    if (weights && (weights->ndim() != 1 || static_cast<std::size_t>(weights->shape(0)) != n)) {
        throw py::value_error("weights must be a 1-D array with one value per row");
    }
    mervane::PassSums sums(k, d);
    std::vector<std::uint32_t> labels(wantLabels ? n : 0);
    py::array_t<double> distances(static_cast<py::ssize_t>(wantDistances ? n : 0));
    mervane::PassOptions options;
    options.threads = static_cast<std::size_t>(threadSetting.load());
    options.labels = wantLabels ? labels.data() : nullptr;
    options.distances = wantDistances ? distances.mutable_data() : nullptr;
    {
        py::gil_scoped_release released;
        mervane::lloydPass(rows.data(), n, d, weights ? weights->data() : nullptr, centres.data(), k, sums, options);
    }
    py::object outLabels = py::none();
    if (wantLabels) {
        py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(n));
        std::copy(labels.begin(), labels.end(), out.mutable_data());
        outLabels = std::move(out);
    }
    const auto kk = static_cast<py::ssize_t>(k);
    return py::make_tuple(handOver(sums.sums, {kk, static_cast<py::ssize_t>(d)}), handOver(sums.weights, {kk}),
                          handOver(sums.costs, {kk}), outLabels, wantDistances ? py::object(distances) : py::none());
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native weighted merge-and-reduce coreset engine";
    m.def("simd_level", &mervane::simdLevel, "The instruction level this build of the engine was compiled for.");
    bindWeightedKMeans(m);
    bindNearestCentres(m);
    // The coreset's limits, for the Python package's checks to name.
    m.attr("MAX_BUCKETS") = WeightedCoreset::kMaxBuckets;
    m.attr("MAX_BUFFER_FACTOR") = WeightedCoreset::kMaxBufferFactor;
    // float64 first, as insert.
    m.def("lloyd_pass", &lloydPass<Rows>, py::arg("rows"), py::arg("weights"), py::arg("centers"),
          py::arg("labels") = false, py::arg("distances") = false,
          "One Lloyd pass of rows (n, d) with weights (n,) or None against centers (k, d): (sums (k, d), "
          "weights (k,), costs (k,), labels (n,) or None, squared distances (n,) or None).");
    m.def("lloyd_pass", &lloydPass<Rows32>, py::arg("rows"), py::arg("weights"), py::arg("centers"),
          py::arg("labels") = false, py::arg("distances") = false);
    py::class_<Coreset>(m, "WeightedCoreset")
        .def(py::init([](std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor,
                         std::optional<std::uint64_t> seed) {
                 return std::make_unique<Coreset>(WeightedCoreset(capacity, nBuckets, bufferFactor, seed));
             }),
             py::arg("capacity"), py::arg("n_buckets") = WeightedCoreset::kDefaultBuckets,
             py::arg("buffer_factor") = WeightedCoreset::kDefaultBufferFactor, py::arg("seed") = py::none())
        // float64 first: in pybind11's converting pass the first overload takes what is neither.
        .def("insert", &insert<Rows>, py::arg("rows"), py::arg("weights") = py::none())
        .def("insert", &insert<Rows32>, py::arg("rows"), py::arg("weights") = py::none())
        .def(
            "merge",
            [](Coreset& self, Coreset& other) {
                py::gil_scoped_release released;
                std::unique_lock<std::mutex> mine(self.turn, std::defer_lock), theirs(other.turn, std::defer_lock);
                if (&other == &self) {
                    mine.lock();
                } else {
                    std::lock(mine, theirs);  // either order, without deadlock
                }
                followThreadSetting(self.core);
                self.core.merge(other.core);
            },
            py::arg("other"))
        .def("points",
             [](Coreset& self) { return toArrays(locked(self, [](WeightedCoreset& c) { return c.points(); })); })
        .def_property_readonly(
            "total_weight",
            [](Coreset& self) { return locked(self, [](WeightedCoreset& c) { return c.totalWeight(); }); })
        .def_property_readonly(
            "dimension", [](Coreset& self) { return locked(self, [](WeightedCoreset& c) { return c.dimension(); }); })
        .def_property_readonly("capacity", [](Coreset& self) { return self.core.capacity(); })
        .def_property_readonly("n_buckets", [](Coreset& self) { return self.core.bucketCount(); })
        .def_property_readonly("buffer_factor", [](Coreset& self) { return self.core.bufferFactor(); })
        .def("save", [](Coreset& self) { return py::bytes(locked(self, [](WeightedCoreset& c) { return c.save(); })); })
        .def_static(
            "load",
            [](const py::bytes& bytes) {
                std::string image(bytes);
                py::gil_scoped_release released;
                return std::make_unique<Coreset>(WeightedCoreset::load(image));
            },
            py::arg("data"));
}
