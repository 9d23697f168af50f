// The single-precision screen of the engine's k-means, and the column store of rows of few
// coordinates: the two ways its seeding and its iterations take many distances at once without
// letting the rounding of the fast path decide anything.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "mervane/distance.h"

namespace mervane::kmeans {

using FloatMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Distances screened in single precision. The rows and centres are copied to floats, scaled by a
// power of two that puts the largest coordinate near 2^40 (far from both ends of float's range),
// and a block of rows against a set of centres costs one matrix product: the expanded form
// |x|^2 + |c|^2 - 2 x.c, the norms summed in double from the floats. Its error, from the
// conversion (at most 2^-24 |x| per row, so about 4.2 x 2^-24 (|x|^2 + |c|^2) on the square) and
// from the product (gamma_d |x| |c| in any order of summation, fused or not), stays below
// margin = 2 (d + 8) 2^-24 (|x|^2 + |c|^2), plus a little for values that underflow. Decisions
// are then taken on exact distances wherever the screened value, give or take the margin, leaves
// them open, so that no result depends on the product's rounding, which differs between
// instruction sets and libraries.
struct Screen {
    int exponent = 0;         // rows scaled by 2^exponent
    double scale = 1.0;       // 2^exponent
    double toOriginal = 1.0;  // 2^(-2 exponent): scaled squared distances back to the rows' units
    double relative = 0.0;
    // Room for the rounding of an exact squared distance, relative to its size (at most about
    // d 2^-53 of it), with a factor of 8 to spare.
    double room = 0.0;
    static constexpr double kAbsolute = 0x1.0p-60;

    void setUp(double largest, std::size_t d) {
        exponent = largest > 0.0 ? 40 - std::ilogb(largest) : 0;
        scale = std::ldexp(1.0, exponent);
        toOriginal = std::ldexp(1.0, -2 * exponent);
        relative = 2.0 * static_cast<double>(d + 8) * 0x1.0p-24;
        room = static_cast<double>(d + 8) * 0x1.0p-50;
    }
    // Copies d values, scaled, to floats; returns their squared norm (of the floats, in double).
    double convert(const double* from, float* to, std::size_t d) const {
        double norm = 0.0;
        for (std::size_t t = 0; t < d; ++t) {
            to[t] = static_cast<float>(from[t] * scale);  // exact: a power of two
            norm += static_cast<double>(to[t]) * static_cast<double>(to[t]);
        }
        return norm;
    }
    // The screened squared distance and its margin, in the rows' units.
    double value(double xNorm, double cNorm, float dot) const {
        return (xNorm + cNorm - 2.0 * static_cast<double>(dot)) * toOriginal;
    }
    double margin(double xNorm, double cNorm) const { return (relative * (xNorm + cNorm) + kAbsolute) * toOriginal; }
};

// The rows of few coordinates (at most four) stored by coordinate, for distances from one point to
// a run of rows that the compiler can vectorise across rows. The additions are those of
// squaredDistance: ((t0^2 + t1^2) + (t2^2 + t3^2)), a missing coordinate adding an exact +0.
struct Columns {
    std::size_t d = 0;
    std::vector<double> values[4];

    void setUp(const std::vector<double>& x, std::size_t n, std::size_t dimension) {
        d = dimension;
        for (std::size_t t = 0; t < 4; ++t) values[t].assign(t < d ? n : 0, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t t = 0; t < d; ++t) values[t][i] = x[i * d + t];
        }
    }
    // out[b] = squared distance from c to row from + b, for b < count.
    void distances(const double* c, std::size_t from, std::size_t count, double* out) const {
        switch (d) {
            case 1: return run<1>(c, from, count, out);
            case 2: return run<2>(c, from, count, out);
            case 3: return run<3>(c, from, count, out);
            default: return run<4>(c, from, count, out);
        }
    }

    // For rows from .. from + count - 1, the lowest-numbered of the k centres (row-major, d values
    // each) nearest to each, as a double, and its squared distance.
    void nearest(const double* centres, std::size_t k, std::size_t from, std::size_t count, double* best2,
                 double* best) const {
        switch (d) {
            case 1: return scan<1>(centres, k, from, count, best2, best);
            case 2: return scan<2>(centres, k, from, count, best2, best);
            case 3: return scan<3>(centres, k, from, count, best2, best);
            default: return scan<4>(centres, k, from, count, best2, best);
        }
    }

private:
    // ((q0 + q1) + (q2 + q3)) without the missing coordinates' terms: a square is never -0, and
    // adding +0 to anything else leaves it as it is, so the sum is the same to the bit. The sum is
    // written through a reference: a vector returned by value would change the calling convention
    // between builds with and without AVX.
    template <std::size_t D, typename T>
    static void sumOfSquares(const T* q, T& sum) {
        if constexpr (D == 1) sum = q[0];
        if constexpr (D == 2) sum = q[0] + q[1];
        if constexpr (D == 3) sum = (q[0] + q[1]) + q[2];
        if constexpr (D == 4) sum = (q[0] + q[1]) + (q[2] + q[3]);
    }

    // Eight rows at a time in two vectors of four lanes, their nearest so far kept in registers
    // while every centre goes by; each lane does the scalar operations, so the result is the same.
    template <std::size_t D>
    void scan(const double* centres, std::size_t k, std::size_t from, std::size_t count, double* best2,
              double* best) const {
        const double inf = std::numeric_limits<double>::infinity();
        std::size_t b = 0;
        for (; b + 8 <= count; b += 8) {
            Lanes xa[4], xb[4];
            for (std::size_t t = 0; t < D; ++t) {
                std::memcpy(&xa[t], values[t].data() + from + b, sizeof(Lanes));
                std::memcpy(&xb[t], values[t].data() + from + b + 4, sizeof(Lanes));
            }
            Lanes ba = {inf, inf, inf, inf}, bb = ba, ia = {0.0, 0.0, 0.0, 0.0}, ib = ia;
            Lanes at = ia;  // j in every lane, counted in doubles (exact far beyond any k)
            const Lanes one = {1.0, 1.0, 1.0, 1.0};
            for (std::size_t j = 0; j < k; ++j, at += one) {
                Lanes qa[D], qb[D];
                for (std::size_t t = 0; t < D; ++t) {
                    const double c = centres[j * D + t];
                    const Lanes ea = xa[t] - c, eb = xb[t] - c;
                    qa[t] = ea * ea;
                    qb[t] = eb * eb;
                }
                Lanes da, db;
                sumOfSquares<D>(qa, da);
                sumOfSquares<D>(qb, db);
                const auto na = da < ba, nb = db < bb;
                ba = na ? da : ba;
                ia = na ? at : ia;
                bb = nb ? db : bb;
                ib = nb ? at : ib;
            }
            std::memcpy(best2 + b, &ba, sizeof(Lanes));
            std::memcpy(best2 + b + 4, &bb, sizeof(Lanes));
            std::memcpy(best + b, &ia, sizeof(Lanes));
            std::memcpy(best + b + 4, &ib, sizeof(Lanes));
        }
        for (; b < count; ++b) {
            best2[b] = inf;
            best[b] = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                double q[4] = {0.0, 0.0, 0.0, 0.0};
                for (std::size_t t = 0; t < D; ++t) {
                    const double e = values[t][from + b] - centres[j * D + t];
                    q[t] = e * e;
                }
                const double d2 = (q[0] + q[1]) + (q[2] + q[3]);
                if (d2 < best2[b]) {
                    best2[b] = d2;
                    best[b] = static_cast<double>(j);
                }
            }
        }
    }

    template <std::size_t D>
    void run(const double* c, std::size_t from, std::size_t count, double* out) const {
        const double* x[4];
        double at[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < D; ++t) {
            x[t] = values[t].data() + from;
            at[t] = c[t];
        }
        for (std::size_t b = 0; b < count; ++b) {
            double q[D];
            for (std::size_t t = 0; t < D; ++t) {
                const double e = x[t][b] - at[t];
                q[t] = e * e;
            }
            sumOfSquares<D>(q, out[b]);
        }
    }
};

}  // namespace mervane::kmeans
