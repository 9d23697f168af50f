// WeightedCoreset's threads: full buffers handed to the worker pool, and the queue that carries
// their results up in stream order, whichever worker finishes first.
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "coreset_private.h"
#include "mervane/WeightedCoreset.h"
#include "test_hooks.h"
#include "worker_pool.h"

namespace mervane {

// Bucket 0 is full. Its rows go to a reduction, and bucket 0 takes the reduction's empty buffer.
void WeightedCoreset::fill() {
    std::unique_ptr<Reduction> r = nextReduction();
    r->rows.swapRows(buckets_[0]);

    if (threads_ == 1) {
        r->run();
        carry(*r);
        // Bucket 0 takes its own storage back: with one thread a single buffer ever holds rows.
        r->rows.swapRows(buckets_[0]);
        std::lock_guard<std::mutex> hold(mutex_);
        spare_.push_back(std::move(r));
        return;
    }
    Reduction* job = r.get();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        job->done = false;
        job->generation = WorkerPool::shared().generation();
        pending_.push_back(std::move(r));
    }
    const auto task = [this, job] {
        try {
            job->run();
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            failure_ = std::current_exception();
        }
        reduced(job);
    };
    try {
        WorkerPool::shared().submit(task, threads_);
    } catch (...) {  // no worker could be started: the reduction runs here
        task();
    }
}

void WeightedCoreset::reduced(Reduction* r) {
    std::unique_lock<std::mutex> lock(mutex_);
    r->done = true;
    carryReady(lock);
}

// With the lock held: carries the reductions at the front of the queue that are done, in order,
// unless another thread is at it (it will find them when it comes back for the lock).
void WeightedCoreset::carryReady(std::unique_lock<std::mutex>& lock) const {
    while (!carrying_ && !pending_.empty() && pending_.front()->done) {
        std::unique_ptr<Reduction> next = std::move(pending_.front());
        pending_.pop_front();
        carrying_ = true;
        lock.unlock();
        test_hooks::reach(test_hooks::Point::carrying);
        std::exception_ptr failed;
        try {
            carry(*next);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (failed) failure_ = failed;
        carrying_ = false;
        spare_.push_back(std::move(next));
    }
    progress_.notify_all();
}

void WeightedCoreset::waitForReductions() const {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pending_.empty() || carrying_) {
        // Reductions handed to the pool of a parent process never run in this forked child.
        const std::uint64_t generation = WorkerPool::shared().generation();
        for (auto& r : pending_) {
            if (!r->done && r->generation != generation) {
                r->run();
                r->done = true;
            }
        }
        carryReady(lock);
        if (!pending_.empty() || carrying_) {
            test_hooks::reach(test_hooks::Point::waiting);
            progress_.wait(lock);
        }
    }
    if (failure_) {
        std::exception_ptr failed = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failed);
    }
}

void WeightedCoreset::setThreads(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("Threads must be at least 1");
    waitForReductions();
    threads_ = threads;
}

}  // namespace mervane
