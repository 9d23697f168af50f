// Reductions on worker threads change when the work is done, never what it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "weighted_support.h"

using mervane::WeightedCoreset;
using namespace engine_test;

// Full buffers reduced on worker threads while the caller goes on: the same bits with 1, 2 and 4
// threads, read mid-stream or not, through merges, and with buffer factors 1 and 4.
TEST_F(WeightedCoresetTest, AnyNumberOfThreadsGivesTheSameBits) {
    for (std::size_t factor : {1, 4}) {
        std::vector<std::string> images;
        for (std::size_t threads : {1, 2, 4}) {
            SCOPED_TRACE(threads);
            WeightedCoreset c(50, 5, factor, 21), other(40, 4, factor, 22);
            c.setThreads(threads);
            other.setThreads(threads);
            std::string trace;
            for (std::size_t at = 0, step = 0; at < weights.size(); at += 333, ++step) {
                const std::size_t n = std::min<std::size_t>(333, weights.size() - at);
                (step % 2 ? c : other).insert(rows.data() + at * d, n, d, weights.data() + at);
                if (step % 5 == 4) trace += std::to_string(c.points().weights.size()) + " ";
                if (step == 9) c.merge(other);
            }
            c.merge(c);
            images.push_back(c.save() + trace + other.save());
        }
        EXPECT_EQ(images[1], images[0]);
        EXPECT_EQ(images[2], images[0]);
    }
    EXPECT_THROW(WeightedCoreset(5).setThreads(0), std::invalid_argument);
}
