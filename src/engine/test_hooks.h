// Points at which a test may stop the engine's threads, so that an interleaving the scheduler
// produces only now and then (a reduction finishing after the ones behind it, a carry still in
// flight when a read begins, work still queued when the process forks) happens on every run.
// Not installed and no part of the library's interface: the library's own tests include it.
//
// Inert unless a test installs a hook: passing a point costs one relaxed atomic load, and the
// points are passed once per task or per carry, never per row.
#pragma once

#include <atomic>

namespace mervane::test_hooks {

enum class Point {
    taken,     // a worker has taken a task from the pool's queue and not started it: a fork may come now
    finished,  // a worker's task has returned (a reduction reported, and whatever it carried carried)
    carrying,  // a reduced buffer is about to be carried up, on whichever thread carries it
    waiting,   // a read is about to wait for reductions or a carry in flight
    made,      // a reduction, with the buffers it holds, has been made (on the caller's thread)
};

using Hook = void (*)(Point);

// Null but in a test that wants to stop a thread at one of the points; the hook runs on the thread
// that reaches the point, holding no lock of the pool's (a read reaches `waiting` holding the
// coreset's mutex, which a hook must then not need).
extern std::atomic<Hook> hook;

inline void reach(Point point) {
    if (const Hook h = hook.load(std::memory_order_relaxed)) h(point);
}

}  // namespace mervane::test_hooks
