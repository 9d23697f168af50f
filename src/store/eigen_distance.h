// The store's Euclidean kernel: the sum Eigen makes for (a - b).squaredNorm(), on which every
// distance of the store rests; not installed. It keeps Eigen's order, which follows the build's
// instruction set, because the store's results are those of Eigen's norm. (The weighted engine sums
// in a fixed order of its own instead, <mervane/distance.h>: neither can take the other's kernel
// without changing its results.) The functions have internal linkage on purpose: every file that
// includes them keeps its own copy, compiled for its own instruction set, so an unoptimised build
// cannot link the library against a copy compiled for another one (as happened with Eigen's own
// reductions, which then summed in another order).
#pragma once

#include <Eigen/Dense>

namespace coreset {
namespace detail {
namespace {

// (x - y).squaredNorm() as Eigen 3.4 evaluates it for dynamic vectors, restated on Eigen's own
// packet primitives: the same packets, the same two interleaved accumulators, the same horizontal
// sum and scalar tail, hence the same rounding, without the expression setup on every call. d >= 1.
inline double squaredDistance(const double* a, const double* b, Eigen::Index d) {
    namespace ei = Eigen::internal;
    using Packet = ei::packet_traits<double>::type;
    constexpr Eigen::Index kP = ei::packet_traits<double>::size;
    const auto square = [](double t) { return t * t; };
    if constexpr (kP > 1 && ei::packet_traits<double>::Vectorizable) {
        const Eigen::Index end1 = (d / kP) * kP;
        if (end1 > 0) {
            const auto packet = [&](Eigen::Index i) {
                const Packet t = ei::psub(ei::ploadu<Packet>(a + i), ei::ploadu<Packet>(b + i));
                return ei::pmul(t, t);
            };
            const Eigen::Index end2 = (d / (2 * kP)) * (2 * kP);
            Packet sum0 = packet(0);
            if (end1 > kP) {
                Packet sum1 = packet(kP);
                for (Eigen::Index i = 2 * kP; i < end2; i += 2 * kP) {
                    sum0 = ei::padd(sum0, packet(i));
                    sum1 = ei::padd(sum1, packet(i + kP));
                }
                sum0 = ei::padd(sum0, sum1);
                if (end1 > end2) sum0 = ei::padd(sum0, packet(end2));
            }
            double result = ei::predux(sum0);
            for (Eigen::Index i = end1; i < d; ++i) result = result + square(a[i] - b[i]);
            return result;
        }
    }
    double result = square(a[0] - b[0]);
    for (Eigen::Index i = 1; i < d; ++i) result = result + square(a[i] - b[i]);
    return result;
}

// The same sum for a dimension known at compile time (a multiple of two packets), unrolled.
template <int D>
inline double squaredDistanceFixed(const double* a, const double* b) {
    namespace ei = Eigen::internal;
    using Packet = ei::packet_traits<double>::type;
    constexpr int kP = ei::packet_traits<double>::size;
    if constexpr (kP == 1 || !ei::packet_traits<double>::Vectorizable || D % (2 * kP) != 0) {
        return squaredDistance(a, b, D);
    } else {
        const auto packet = [&](int i) {
            const Packet t = ei::psub(ei::ploadu<Packet>(a + i), ei::ploadu<Packet>(b + i));
            return ei::pmul(t, t);
        };
        Packet sum0 = packet(0);
        Packet sum1 = packet(kP);
        for (int i = 2 * kP; i < D; i += 2 * kP) {
            sum0 = ei::padd(sum0, packet(i));
            sum1 = ei::padd(sum1, packet(i + kP));
        }
        return ei::predux(ei::padd(sum0, sum1));
    }
}

}  // namespace
}  // namespace detail
}  // namespace coreset
