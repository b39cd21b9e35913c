// The process-wide pool of worker threads that every parallel part of the engine
// shares (the split scan, batch search, ingest). One pool for the process means
// Python threads that search at the same time share its workers instead of each
// starting threads of their own.
//
// Guarantees:
// - `run_tasks` returns only when every task has finished; the calling thread
//   works on its own tasks too, so a call makes progress even when every worker
//   is busy with other callers' tasks.
// - A call made from inside a task runs its tasks inline, one after another, so
//   nesting never waits on a worker that is waiting on it.
// - The pool survives `fork`: a child starts with no workers (they were not
//   copied) and an empty queue, and starts workers again when it first needs
//   them. Handlers registered with `pthread_atfork` keep the pool's locks
//   consistent across the fork.
// - Which thread runs a task never changes a result: callers split work into
//   tasks by index and merge in index order.
#pragma once

#include <cstddef>      // std::size_t
#include <type_traits>  // std::remove_reference_t

#include "core/base/error.h"

namespace tessarin {

/// A bound far above any machine this runs on, so a typo cannot start a
/// million threads.
inline constexpr std::size_t max_worker_threads = 1024;

/// Threads a parallel call may use, the calling thread included; at least 1. The
/// default is the number of CPUs this process may run on.
std::size_t worker_thread_count() noexcept;

/// Sets the number of threads a parallel call may use (the calling thread
/// included). 1 makes every call run on the calling thread alone. Zero or more
/// than `max_worker_threads` is an `InvalidQueryParameter` error naming "num_threads". Waits for workers already
/// running a task to finish it; calls in progress complete on the threads left.
Status set_worker_thread_count(std::size_t count);

/// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpu_count() noexcept;

namespace detail {
using TaskFunction = void (*)(void* context, std::size_t task);
void run_tasks(std::size_t task_count, TaskFunction function, void* context);
}  // namespace detail

/// Runs `task(i)` for every i in [0, task_count) on the calling thread and the
/// pool's workers; returns when all have finished. When a task throws, the
/// remaining unstarted tasks still run and the first exception is rethrown here.
template <typename Task>
void run_tasks(std::size_t task_count, Task&& task) {
    detail::run_tasks(
        task_count,
        [](void* context, std::size_t index) { (*static_cast<std::remove_reference_t<Task>*>(context))(index); },
        const_cast<void*>(static_cast<const void*>(&task)));
}

/// How many tasks to split `items` into so each holds at least `min_items_per_task`
/// (and no more tasks than threads): 1 when the work is too small to share.
std::size_t task_count_for(std::size_t items, std::size_t min_items_per_task) noexcept;

/// The half-open range [begin, end) of task `task` when `items` are split into
/// `task_count` contiguous parts whose sizes differ by at most one.
struct TaskRange {
    std::size_t begin;
    std::size_t end;
};
inline TaskRange task_range(std::size_t items, std::size_t task_count, std::size_t task) noexcept {
    const std::size_t base = items / task_count;
    const std::size_t extra = items % task_count;
    const std::size_t begin = task * base + (task < extra ? task : extra);
    return {begin, begin + base + (task < extra ? 1 : 0)};
}

}  // namespace tessarin
