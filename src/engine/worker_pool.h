// A process-wide pool of worker threads for the weighted coreset's reductions; not installed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace mervane {

// Threads are started on demand, up to the largest number any caller asked for, and kept for the
// life of the process (the pool is never destroyed: its threads wait for work until exit).
//
// fork() waits until no task is running, so that a child never inherits a task half done (nor a
// lock a task held); it starts with a new, empty pool, its parent's threads not existing in it,
// and generation() tells tasks submitted before the fork, which will never run in the child, from
// those submitted after it.
class WorkerPool {
public:
    static WorkerPool& shared();

    // Runs task on one of at least `threads` workers.
    void submit(std::function<void()> task, std::size_t threads);
    std::uint64_t generation() const { return generation_; }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    explicit WorkerPool(std::uint64_t generation) : generation_(generation) {}
    void work();
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::shared_mutex running_;  // shared by each running task, taken whole by fork()
    const std::uint64_t generation_;
};

}  // namespace mervane
