// Reductions on worker threads change when the work is done, never what it gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "test_hooks.h"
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

// With one thread, input rows that fill a buffer of more than 8 MB are reduced where they lie in
// the caller's batch, with what the buffer holds; with more they are copied in first. The same
// bits either way, for double and float rows, with weights (some of them 0, which end a run of
// rows) and without, whatever the buffer held when the batch came.
TEST(WeightedCoresetWideRows, ReadWhereTheyLieGiveTheSameBitsAsCopied) {
    const std::size_t d = 700, n = 9000, batch = 4100;  // buffers of 3200 rows: 9 MB of floats
    const std::vector<double> rows = mixture(n, d, 5);
    const std::vector<float> floats(rows.begin(), rows.end());
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = i % 97 == 0 ? 0.0 : 1.0 + static_cast<double>(i % 3);
    for (const bool single : {false, true}) {
        for (const bool weighted : {false, true}) {
            SCOPED_TRACE(std::string(single ? "float" : "double") + (weighted ? ", weighted" : ""));
            std::vector<std::string> images;
            for (const std::size_t threads : {1, 2}) {
                WeightedCoreset c(400, 6, 8, 9);
                c.setThreads(threads);
                for (std::size_t at = 0; at < n; at += batch) {
                    const std::size_t m = std::min(batch, n - at);
                    const double* w = weighted ? weights.data() + at : nullptr;
                    if (single) {
                        c.insert(floats.data() + at * d, m, d, w);
                    } else {
                        c.insert(rows.data() + at * d, m, d, w);
                    }
                }
                images.push_back(c.save());
            }
            // Not EXPECT_EQ: a diff of two images of megabytes outgrows the memory.
            EXPECT_TRUE(images[1] == images[0]) << "the images differ";
        }
    }
}

// The reductions a coreset makes, each holding a buffer of rows and room for its result: one with
// one thread; with more, one per thread, one queued and one filling, but no spare one where a
// buffer's coordinates take more than 8 MiB (the buffers are then what the memory is made of).
// 2000-row buffers of 500 doubles take 8.0 MB, of 600 doubles 9.6 MB. They are made before the
// first full buffer is handed on, and no more later.
TEST(WeightedCoresetWideRows, HoldAtMostTheDocumentedNumberOfBuffers) {
    struct Case {
        std::size_t threads, d, reductions;
    };
    static std::atomic<std::size_t> made{0};
    for (const Case& c : std::vector<Case>{{1, 600, 1}, {2, 500, 4}, {2, 600, 3}, {3, 600, 4}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, d = " + std::to_string(c.d));
        const std::size_t capacity = 500, factor = 4, buffer = capacity * factor;
        const std::vector<double> rows = mixture(3 * buffer, c.d, 3);
        WeightedCoreset coreset(capacity, 4, factor, 5);
        coreset.setThreads(c.threads);
        made = 0;
        mervane::test_hooks::hook = [](mervane::test_hooks::Point p) {
            if (p == mervane::test_hooks::Point::made) ++made;
        };
        coreset.insert(rows.data(), buffer, c.d);
        const std::size_t first = made;
        coreset.insert(rows.data() + buffer * c.d, 2 * buffer, c.d);
        coreset.heldCount();  // a read: every reduction has finished
        mervane::test_hooks::hook = nullptr;
        EXPECT_EQ(first, c.reductions);
        EXPECT_EQ(made, c.reductions) << "made after the first full buffer";
    }
}

namespace {

namespace hooks = mervane::test_hooks;

// Stops threads at one of the engine's test points until a condition, so that an order of events
// the scheduler gives only now and then happens every time. One for the whole process, never
// destroyed: a worker may pass a point just after a test has ended.
class Hold {
public:
    struct Until {
        std::size_t othersFinished = 0;  // tasks of other threads that have finished, if not 0
        bool aReadWaits = false;         // or a read is about to wait
    };

    static Hold& the() {
        static Hold* hold = new Hold;
        return *hold;
    }

    // Holds the first thread that reaches `point` (every one with `every`) until `until`, or
    // until release().
    void install(hooks::Point point, Until until, bool every = false) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            point_ = point;
            until_ = until;
            every_ = every;
            claimed_ = released_ = false;
            held_ = finished_ = 0;
            working_.clear();
        }
        hooks::hook = [](hooks::Point p) { the().reach(p); };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Releases the threads and, once `tasks` tasks have finished, takes the hook away.
    void uninstall(std::size_t tasks) {
        release();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ >= tasks; });
        hooks::hook = nullptr;
    }
    void waitUntilHeld(std::size_t threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_ >= threads; });
    }

private:
    void reach(hooks::Point p) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only tasks taken since install() count: one taken before may finish after it.
        const std::thread::id self = std::this_thread::get_id();
        if (p == hooks::Point::taken) working_.insert(self);
        if (p == hooks::Point::finished && working_.erase(self) != 0) ++finished_;
        if (p == point_ && !released_ && (every_ || !claimed_)) {
            claimed_ = true;
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            return;
        }
        if ((until_.othersFinished != 0 && finished_ >= until_.othersFinished) ||
            (until_.aReadWaits && p == hooks::Point::waiting)) {
            released_ = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    hooks::Point point_ = hooks::Point::taken;
    Until until_;
    bool every_ = false, claimed_ = false, released_ = false;
    std::size_t held_ = 0, finished_ = 0;
    std::set<std::thread::id> working_;  // the threads running a task taken since install()
};

}  // namespace

// The steps of a threaded coreset made to finish in the worst order on purpose: whatever finishes
// last, the carries follow the stream, and a read sees every one of them, to the bit what one
// thread gives. Each case is an order that free-running threads produce only in some runs.
TEST_F(WeightedCoresetTest, CarriesFollowTheStreamWhicheverStepFinishesLast) {
    struct Case {
        const char* what;
        hooks::Point held;
        Hold::Until until;
        std::size_t buffers;
    };
    const std::vector<Case> cases = {
        // A later buffer's carry must wait for the first buffer's, not overtake it.
        {"the first reduction finishes after the two behind it", hooks::Point::taken, {2, false}, 3},
        // The thread that reduced a later buffer must not carry it while another thread carries.
        {"the first carry lasts until the two behind are reduced", hooks::Point::carrying, {2, false}, 3},
        // Nothing is pending any more, but the read must still wait for the carry under way.
        {"a read begins while the only carry is in flight", hooks::Point::carrying, {0, true}, 1},
    };
    const std::size_t capacity = 40, factor = 2, n = 5;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Levels 1 and 2 hold rows already, so that every buffer's carry reduces at least once.
        const std::size_t before = 3 * capacity * factor, rowsIn = before + k.buffers * capacity * factor;
        WeightedCoreset alone(capacity, n, factor, 31), threaded(capacity, n, factor, 31);
        alone.insert(rows.data(), rowsIn, d, weights.data());
        threaded.setThreads(2);
        threaded.insert(rows.data(), before, d, weights.data());
        threaded.heldCount();  // a read: waits until they are carried

        Hold::the().install(k.held, k.until);
        threaded.insert(rows.data() + before * d, rowsIn - before, d, weights.data() + before);
        if (k.until.aReadWaits) Hold::the().waitUntilHeld(1);
        std::string image;
        try {
            image = threaded.save();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        Hold::the().uninstall(k.buffers);
        EXPECT_TRUE(image == alone.save()) << "not what one thread gives";
    }
}

// A child forked while its parent's reductions are still queued, or taken by a worker that has not
// started them, has none of the parent's workers: it runs them itself, and gets the parent's result.
TEST_F(WeightedCoresetTest, AForkedChildRunsTheReductionsItsParentLeftQueued) {
    const std::size_t capacity = 40, factor = 2, buffers = 3, n = buffers * capacity * factor;
    WeightedCoreset alone(capacity, 5, factor, 32), threaded(capacity, 5, factor, 32);
    alone.insert(rows.data(), n, d, weights.data());
    const std::string expected = alone.save();
    threaded.setThreads(2);

    // Every worker that takes a task stops before starting it: with two workers, two reductions
    // are taken and one is still queued when the process forks.
    Hold::the().install(hooks::Point::taken, {}, true);
    threaded.insert(rows.data(), n, d, weights.data());
    Hold::the().waitUntilHeld(2);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        mervane::test_hooks::hook = nullptr;  // the parent's held threads do not exist here
        alarm(60);  // a child waiting for workers it does not have is killed, and the test fails
        int status = 3;
        try {
            status = threaded.save() == expected ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    Hold::the().uninstall(buffers);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status)        ? "the child never finished its parent's reductions"
            : WEXITSTATUS(status) == 1 ? "the child's result is not its parent's"
                                       : "the child's read threw");
    EXPECT_TRUE(threaded.save() == expected) << "not what one thread gives";
}
