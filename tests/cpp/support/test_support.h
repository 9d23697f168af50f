// Helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mervane/Node.h"
#include "mervane/Point.h"

// Owns the points a test makes (deleteOnCleanup stays false) and frees them at the end.
class PointBag {
public:
    Point* make(std::initializer_list<double> coordinates) {
        auto v = std::make_unique<Eigen::VectorXd>(static_cast<Eigen::Index>(coordinates.size()));
        Eigen::Index i = 0;
        for (double c : coordinates) {
            (*v)[i++] = c;
        }
        return keep(std::move(v));
    }
    Point* make(const Eigen::VectorXd& coordinates) { return keep(std::make_unique<Eigen::VectorXd>(coordinates)); }
    std::vector<Point*> all() const {
        std::vector<Point*> out;
        for (const auto& p : owned_) out.push_back(p.get());
        return out;
    }

private:
    Point* keep(std::unique_ptr<Eigen::VectorXd> v) {
        owned_.push_back(std::make_unique<Point>(std::move(v)));
        return owned_.back().get();
    }
    std::vector<std::unique_ptr<Point>> owned_;
};

// A generator that replays fixed draws, for walking a chosen path through the tree.
class ScriptedGenerator : public RandomGenerator {
public:
    explicit ScriptedGenerator(std::vector<double> draws) : RandomGenerator(0.0, 1.0), draws_(std::move(draws)) {}
    double getRandom() override {
        ++calls;
        return draws_.empty() ? 0.5 : draws_[(calls - 1) % draws_.size()];
    }
    int calls = 0;

private:
    std::vector<double> draws_;
};

// Replaces a node's generator with scripted draws kept alive by `keep`; the node owns none of them.
inline ScriptedGenerator* script(Node& node, std::vector<double> draws,
                                 std::vector<std::unique_ptr<ScriptedGenerator>>& keep) {
    keep.push_back(std::make_unique<ScriptedGenerator>(std::move(draws)));
    node.setRng(keep.back().get());
    return keep.back().get();
}

// Runs f and expects it to throw Exception with exactly this message.
template <class Exception, class F>
void expectThrowWithMessage(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Pearson's statistic of observed counts against expected probabilities.
inline double chiSquare(const std::vector<long>& observed, const std::vector<double>& probabilities) {
    long total = 0;
    for (long o : observed) total += o;
    double chi = 0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        const double expected = probabilities[i] * static_cast<double>(total);
        chi += (static_cast<double>(observed[i]) - expected) * (static_cast<double>(observed[i]) - expected) / expected;
    }
    return chi;
}

// Upper 1e-9 quantiles of the chi-square distribution: a correct sampler fails a test that uses
// them about once in a billion runs, while the sample sizes of the tests put any of the plausible
// wrong distributions (plain instead of squared distances, a biased first draw) far above them.
constexpr double kChiSquare1e9Df1 = 37.3;
constexpr double kChiSquare1e9Df2 = 41.4;
constexpr double kChiSquare1e9Df4 = 47.9;
