// The engine's weighted k-means as a function of the engine module (mervane_sklearn._engine). Only
// types are converted here: the engine checks every value and its std::invalid_argument arrives as
// ValueError. The interpreter lock is released while it works; its restarts run on as many threads
// as the module's setting says (threadpoolctl's limits included).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mervane/weighted_kmeans.h"

namespace py = pybind11;

extern "C" int mervane_get_num_threads();

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::tuple weightedKMeans(const Array& rows, const std::optional<Array>& weights, std::size_t k, const py::object& init,
                         std::size_t nInit, std::size_t maxIter, double tol, std::uint64_t seed,
                         const std::string& metric) {
    if (rows.ndim() != 2) throw py::value_error("rows must be a 2-D array");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    const auto d = static_cast<std::size_t>(rows.shape(1));
    if (weights && (weights->ndim() != 1 || static_cast<std::size_t>(weights->shape(0)) != n)) {
        throw py::value_error("weights must be a 1-D array with one value per row");
    }
    mervane::KMeansOptions options;
    std::optional<Array> centres;
    if (py::isinstance<py::str>(init)) {
        const auto name = init.cast<std::string>();
        if (name == "k-means++") {
            options.init = mervane::KMeansInit::KMeansPlusPlus;
        } else if (name == "tree") {
            options.init = mervane::KMeansInit::Tree;
        } else {
            throw py::value_error("init must be 'k-means++', 'tree' or an array of start centres, got '" + name + "'");
        }
    } else {
        centres = init.cast<Array>();
        if (centres->ndim() != 2 || static_cast<std::size_t>(centres->shape(0)) != k ||
            static_cast<std::size_t>(centres->shape(1)) != d) {
            throw py::value_error("the start centres must have shape (k, n_features)");
        }
        options.init = mervane::KMeansInit::Given;
        options.centres = centres->data();
    }
    if (metric == "cosine") {
        options.metric = mervane::KMeansMetric::Cosine;
    } else if (metric != "euclidean") {
        throw py::value_error("metric must be 'euclidean' or 'cosine', got '" + metric + "'");
    }
    options.nInit = nInit;
    options.maxIter = maxIter;
    options.tol = tol;
    options.seed = seed;
    options.threads = static_cast<std::size_t>(mervane_get_num_threads());
    const double* w = weights ? weights->data() : nullptr;
    mervane::KMeansResult result;
    {
        py::gil_scoped_release released;
        result = mervane::weightedKMeans(rows.data(), n, d, w, k, options);
    }
    py::array_t<double> outCentres({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(d)});
    std::copy(result.centres.begin(), result.centres.end(), outCentres.mutable_data());
    py::array_t<py::ssize_t> labels(static_cast<py::ssize_t>(n));
    std::copy(result.labels.begin(), result.labels.end(), labels.mutable_data());
    return py::make_tuple(outCentres, labels, result.cost, result.iterations);
}

}  // namespace

void bindWeightedKMeans(py::module_& m) {
    m.def("weighted_kmeans", &weightedKMeans, py::arg("rows"), py::arg("weights"), py::arg("k"),
          py::arg("init") = "k-means++", py::arg("n_init") = 1, py::arg("max_iter") = 300, py::arg("tol") = 1e-4,
          py::arg("seed") = 0, py::arg("metric") = "euclidean",
          "Weighted k-means of rows (n, d) with weights (n,) or None: (centres (k, d), labels (n,), cost, "
          "iterations) of the restart of least cost. init: 'k-means++', 'tree' or start centres (k, d). metric "
          "'cosine': spherical k-means of unit rows (or means of them), unit centres, cost sum w (1 - cos).");
}
