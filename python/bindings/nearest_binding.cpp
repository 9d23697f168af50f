// Each row's nearest centre and its cost, as a function of the engine module
// (mervane_sklearn._engine): predict, score, the command's labels and the coreset's prices all go
// through it. Only types are converted here; the engine checks every value. The interpreter lock is
// released while it works, on as many threads as the module's setting says.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mervane/nearest_centres.h"

namespace py = pybind11;

extern "C" int mervane_get_num_threads();

namespace {

using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Single-precision rows pass as they are: no double-precision copy of a float32 batch is made.
using Rows32 = py::array_t<float, py::array::c_style>;
using Weights = py::array_t<double, py::array::c_style | py::array::forcecast>;

// (labels (n,), each row's cost (n,) or None, each centre's cost (k,)).
template <typename R>
py::tuple nearestCentres(const R& rows, const std::optional<Weights>& weights, const Rows& centres,
                         const std::string& metric, bool wantCosts) {
    if (rows.ndim() != 2) throw py::value_error("rows must be a 2-D array");
    if (centres.ndim() != 2) throw py::value_error("centers must be a 2-D array");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    const auto d = static_cast<std::size_t>(rows.shape(1));
    const auto k = static_cast<std::size_t>(centres.shape(0));
    if (static_cast<std::size_t>(centres.shape(1)) != d) {
        throw py::value_error("centers have " + std::to_string(centres.shape(1)) + " features, the rows " +
                              std::to_string(d));
    }
    if (weights && (weights->ndim() != 1 || static_cast<std::size_t>(weights->shape(0)) != n)) {
        throw py::value_error("weights must be a 1-D array with one value per row");
    }
    mervane::NearestOptions options;
    if (metric == "cosine") {
        options.metric = mervane::KMeansMetric::Cosine;
    } else if (metric != "euclidean") {
        throw py::value_error("metric must be 'euclidean' or 'cosine', got '" + metric + "'");
    }
    options.threads = static_cast<std::size_t>(mervane_get_num_threads());
    std::vector<std::uint32_t> labels(n);
    py::array_t<double> costs(static_cast<py::ssize_t>(wantCosts ? n : 0));
    double* costData = wantCosts ? costs.mutable_data() : nullptr;
    std::vector<double> perCentre;
    {
        py::gil_scoped_release released;
        perCentre = mervane::nearestCentres(rows.data(), n, d, weights ? weights->data() : nullptr, centres.data(), k,
                                            labels.data(), costData, options);
    }
    py::array_t<py::ssize_t> outLabels(static_cast<py::ssize_t>(n));
    std::copy(labels.begin(), labels.end(), outLabels.mutable_data());
    py::array_t<double> outCentres(static_cast<py::ssize_t>(k));
    std::copy(perCentre.begin(), perCentre.end(), outCentres.mutable_data());
    return py::make_tuple(outLabels, wantCosts ? py::object(costs) : py::none(), outCentres);
}

}  // namespace

void bindNearestCentres(py::module_& m) {
    // float64 first: in pybind11's converting pass the first overload takes what is neither.
    m.def("nearest_centers", &nearestCentres<Rows>, py::arg("rows"), py::arg("weights"), py::arg("centers"),
          py::arg("metric") = "euclidean", py::arg("costs") = true,
          "Each row's nearest centre, for rows (n, d) with weights (n,) or None and centers (k, d): (labels (n,), "
          "each row's cost w |x - c|^2 (n,) or None, each centre's cost (k,) as a Lloyd pass sums it). metric "
          "'cosine': "
          "unit rows and centres, costs w (1 - cos) = w |x - c|^2 / 2.");
    m.def("nearest_centers", &nearestCentres<Rows32>, py::arg("rows"), py::arg("weights"), py::arg("centers"),
          py::arg("metric") = "euclidean", py::arg("costs") = true);
}
