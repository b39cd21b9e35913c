// A small pool rather than a task library: the pool must come back in a child of
// fork (the interpreter forks for multiprocessing), and a task library's worker
// threads and global scheduler state do not survive a fork while it is in use.
// Tasks here are few and large (a slice of a scan, a batch of documents), so a
// shared queue of jobs with an atomic task counter per job costs nothing
// measurable.
#include "core/base/worker_pool.h"

#include <pthread.h>  // pthread_atfork
#include <sched.h>    // sched_getaffinity, CPU_COUNT

#include <atomic>              // std::atomic
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::uintptr_t
#include <deque>               // std::deque
#include <exception>           // std::exception_ptr
#include <mutex>               // std::mutex
#include <new>                 // placement new
#include <string>              // std::to_string
#include <thread>              // std::thread
#include <vector>              // std::vector

namespace tessarin {
namespace {

// One call of `run_tasks`: it lives on the caller's stack until every task ended.
struct Job {
    std::size_t task_count;
    detail::TaskFunction function;
    void* context;
    std::atomic<std::size_t> next{0};  // the next task index to hand out
    // Workers inside `drain`: changed under the pool's mutex, read without it by a
    // caller that spins before it sleeps.
    std::atomic<std::size_t> active_workers{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
};

// Set while a thread runs a task, so nested calls run inline.
thread_local bool inside_task = false;

struct Pool {
    std::mutex mutex;  // guards everything below but `desired`
    std::condition_variable work_ready;
    std::condition_variable job_finished;
    std::deque<Job*> jobs;  // jobs with tasks not yet handed out
    std::vector<std::thread> workers;
    bool stopping = false;
    std::atomic<std::uint64_t> pushed{0};  // jobs queued so far, for workers that spin
    std::atomic<std::size_t> desired{0};  // 0 until first read: the CPU count
    std::mutex resize_mutex;              // serialises resizes (held without `mutex`)
};

Pool& pool() {
    // Never destroyed: workers may outlive static destruction at exit.
    static Pool* const instance = new Pool;
    return *instance;
}

void run_one(Job& job, std::size_t index) {
    const bool was_inside = inside_task;
    inside_task = true;
    try {
        job.function(job.context, index);
    } catch (...) {
        std::lock_guard lock(job.failure_mutex);
        if (!job.failure) job.failure = std::current_exception();
    }
    inside_task = was_inside;
}

// Runs tasks of `job` until none is left to hand out.
void drain(Job& job) {
    for (;;) {
        const std::size_t index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.task_count) return;
        run_one(job, index);
    }
}

// Ingest and batch search hand out short jobs a fraction of a millisecond apart;
// waking a sleeping thread takes about as long, so the caller used to finish most
// tasks alone. Waiting threads therefore watch for work a little while before they
// sleep: a bounded spin, so an idle pool still costs nothing.
constexpr auto spin_time = std::chrono::microseconds(100);

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `done()` or the spin time is up; true when `done()`.
template <typename Done>
bool spin_until(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + spin_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            pause_briefly();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void worker_loop(Pool& p) {
    std::unique_lock lock(p.mutex);
    for (;;) {
        if (!p.stopping && p.jobs.empty()) {
            const std::uint64_t seen = p.pushed.load(std::memory_order_relaxed);
            lock.unlock();
            spin_until([&] { return p.pushed.load(std::memory_order_relaxed) != seen; });
            lock.lock();
        }
        p.work_ready.wait(lock, [&] { return p.stopping || !p.jobs.empty(); });
        if (p.stopping) return;
        Job& job = *p.jobs.front();
        if (job.next.load(std::memory_order_relaxed) >= job.task_count) {
            p.jobs.pop_front();  // all handed out; its caller waits for the rest
            continue;
        }
        // Registered under the lock while the job is queued, so its caller (which
        // dequeues it before waiting) cannot return while this worker uses it.
        ++job.active_workers;
        lock.unlock();
        drain(job);
        lock.lock();
        if (--job.active_workers == 0) p.job_finished.notify_all();
    }
}

// Stops and joins every worker; the caller holds `resize_mutex`, not `mutex`.
void stop_workers(Pool& p) {
    std::vector<std::thread> leaving;
    {
        std::lock_guard lock(p.mutex);
        p.stopping = true;
        leaving.swap(p.workers);
    }
    p.work_ready.notify_all();
    for (std::thread& worker : leaving) worker.join();
    std::lock_guard lock(p.mutex);
    p.stopping = false;
}

// Starts workers up to the desired count less the caller; `lock` holds `mutex`.
void ensure_workers(Pool& p, std::unique_lock<std::mutex>& lock) {
    (void)lock;
    const std::size_t wanted = worker_thread_count() - 1;
    while (p.workers.size() < wanted && !p.stopping) {
        try {
            p.workers.emplace_back([&p] { worker_loop(p); });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the callers do the work themselves
        }
    }
}

void before_fork() noexcept {
    Pool& p = pool();
    p.resize_mutex.lock();
    p.mutex.lock();
}

void after_fork_in_parent() noexcept {
    Pool& p = pool();
    p.mutex.unlock();
    p.resize_mutex.unlock();
}

void after_fork_in_child() noexcept {
    Pool& p = pool();
    // The workers were not copied into the child, and the jobs queued belong to
    // threads it does not have: forget both. The thread handles are leaked, not
    // destroyed, since destroying a joinable handle ends the process.
    new std::vector<std::thread>(std::move(p.workers));
    p.workers.clear();
    p.jobs.clear();
    p.stopping = false;
    p.mutex.unlock();
    p.resize_mutex.unlock();
}

const bool fork_handlers_registered = [] {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
}();

}  // namespace

std::size_t available_cpu_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

std::size_t worker_thread_count() noexcept {
    Pool& p = pool();
    std::size_t count = p.desired.load(std::memory_order_relaxed);
    if (count == 0) {
        std::size_t expected = 0;
        count = available_cpu_count();
        if (!p.desired.compare_exchange_strong(expected, count, std::memory_order_relaxed)) count = expected;
    }
    return count;
}

Status set_worker_thread_count(std::size_t count) {
    if (count == 0 || count > max_worker_threads) {
        return errors::InvalidQueryParameter{
            "num_threads", "must be between 1 and " + std::to_string(max_worker_threads)};
    }
    (void)fork_handlers_registered;
    Pool& p = pool();
    std::lock_guard resize(p.resize_mutex);
    if (p.desired.exchange(count, std::memory_order_relaxed) == count) return {};
    // Fewer workers: stop them all and let the next call start the right number
    // (a resize is rare; a simple restart beats retiring chosen threads).
    stop_workers(p);
    return {};
}

std::size_t task_count_for(std::size_t items, std::size_t min_items_per_task) noexcept {
    if (min_items_per_task == 0) min_items_per_task = 1;
    const std::size_t by_size = items / min_items_per_task;
    const std::size_t threads = worker_thread_count();
    const std::size_t count = by_size < threads ? by_size : threads;
    return count > 0 ? count : 1;
}

namespace detail {

void run_tasks(std::size_t task_count, TaskFunction function, void* context) {
    if (task_count == 0) return;
    Job job;
    job.task_count = task_count;
    job.function = function;
    job.context = context;
    if (task_count == 1 || inside_task || worker_thread_count() == 1) {
        drain(job);
    } else {
        (void)fork_handlers_registered;
        Pool& p = pool();
        {
            std::unique_lock lock(p.mutex);
            ensure_workers(p, lock);
            p.jobs.push_back(&job);
            p.pushed.fetch_add(1, std::memory_order_relaxed);
        }
        p.work_ready.notify_all();
        drain(job);
        // Every task is handed out; dequeue the job so no worker joins late, then
        // wait for the workers still running one of its tasks.
        spin_until([&] { return job.active_workers.load(std::memory_order_acquire) == 0; });
        std::unique_lock lock(p.mutex);
        for (auto it = p.jobs.begin(); it != p.jobs.end(); ++it) {
            if (*it == &job) {
                p.jobs.erase(it);
                break;
            }
        }
        p.job_finished.wait(lock, [&] { return job.active_workers == 0; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail
}  // namespace tessarin
