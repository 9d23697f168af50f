// The reference that the pruned k-means is checked and measured against, shared by the tests and
// the benchmark.
#pragma once

#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "mervane/Point.h"

// Lloyd's algorithm with nothing skipped: every pass measures every point against every centroid,
// then moves each centroid to the mean of its points recomputed from scratch (an empty cluster's to
// the origin). The stopping rule is the library's: mean centroid move below 1e-5, or the limit.
struct PlainLloyd {
    std::vector<Eigen::VectorXd> centroids;
    std::vector<unsigned> assignments;
    unsigned passes = 0;  // passes run after the first assignment

    PlainLloyd(const std::vector<Point*>& points, std::vector<Eigen::VectorXd> start, unsigned maxIterations)
        : centroids(std::move(start)), assignments(points.size()) {
        const std::size_t k = centroids.size();
        assignAll(points);
        for (unsigned pass = 0; maxIterations > 0;) {
            if (pass > 0) assignAll(points);
            std::vector<Eigen::VectorXd> sums(k, Eigen::VectorXd::Zero(centroids[0].size()));
            std::vector<int> counts(k, 0);
            for (std::size_t i = 0; i < points.size(); ++i) {
                sums[assignments[i]] += *points[i]->data;
                ++counts[assignments[i]];
            }
            ++passes;
            double total = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const Eigen::VectorXd next = counts[c] > 0 ? Eigen::VectorXd(sums[c] / counts[c]) : sums[c];
                total += Point::computeDistance(centroids[c], next, EUCLIDEAN);
                centroids[c] = next;
            }
            if (total / k < 1e-5 || ++pass >= maxIterations) break;
        }
    }

    void assignAll(const std::vector<Point*>& points) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < centroids.size(); ++c) {
                const double d = Point::computeDistance(centroids[c], *points[i]->data, EUCLIDEAN);
                if (d < best) {
                    best = d;
                    assignments[i] = static_cast<unsigned>(c);
                }
            }
        }
    }
};
