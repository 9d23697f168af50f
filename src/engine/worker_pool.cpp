#include "worker_pool.h"

#include <pthread.h>

#include <utility>

#include "test_hooks.h"

namespace mervane {

std::atomic<test_hooks::Hook> test_hooks::hook{nullptr};

namespace {

WorkerPool* current = nullptr;
std::once_flag created;

}  // namespace

WorkerPool& WorkerPool::shared() {
    std::call_once(created, [] {
        current = new WorkerPool(0);
        pthread_atfork(&WorkerPool::beforeFork, &WorkerPool::afterForkInParent, &WorkerPool::afterForkInChild);
    });
    return *current;
}

void WorkerPool::beforeFork() { current->running_.lock(); }
void WorkerPool::afterForkInParent() { current->running_.unlock(); }

// In a forked child the parent's pool is unusable: its threads are gone and its locks may have been
// held by them. It is left as it is (never destroyed) and a new one takes its place.
void WorkerPool::afterForkInChild() { current = new WorkerPool(current->generation_ + 1); }

// A thread that cannot be started only matters when there is none: then the caller is told
// (std::system_error) and runs the task itself.
void WorkerPool::submit(std::function<void()> task, std::size_t threads) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        try {
            while (threads_.size() < threads) threads_.emplace_back([this] { work(); });
        } catch (...) {
            if (threads_.empty()) throw;
        }
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            ready_.wait(hold, [this] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // A fork between taking the task and this lock leaves it to the child's caller to run.
        test_hooks::reach(test_hooks::Point::taken);
        {
            std::shared_lock<std::shared_mutex> running(running_);
            task();
        }
        test_hooks::reach(test_hooks::Point::finished);
    }
}

}  // namespace mervane
