/*
 * Exercises the process-wide worker pool. The checks cover: run_tasks calling a function once for
 * each task index spread over worker threads; set_worker_thread_count refusing counts out of
 * range; failures surfacing from tasks; nested and concurrent calls; a pool resized while in use;
 * and a forked child. The fixture saves the thread count before each test and restores it
 * afterwards, because the count is shared process state that later tests would otherwise inherit.
 * task_range, which splits items among tasks, is checked on its own at the end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/worker_pool.h"

namespace tessarin {
namespace {

// Restores the process-wide thread count a test changed.
class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = worker_thread_count(); }
    // ASSERT here makes a failed restore fail the test that changed the count, instead of silently
    // leaving a different count for the next test.
    void TearDown() override { ASSERT_TRUE(set_worker_thread_count(saved_)); }
    std::size_t saved_ = 1;
};

// Zero tasks checks that the function is never called, and 1000 tasks gives far more tasks than
// threads. Each counter must end at exactly 1: a 2 means a task was handed out twice, and a 0
// means it was skipped.
TEST_F(WorkerPoolTest, EveryTaskRunsExactlyOnceWhateverTheThreadCount) {
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
        ASSERT_TRUE(set_worker_thread_count(threads));
        EXPECT_EQ(worker_thread_count(), threads);
        for (std::size_t tasks : {0u, 1u, 2u, 7u, 1000u}) {
            // vector(n) value-initializes every atomic counter to zero. The counters are atomic
            // because tasks of one call may run on several threads at once.
            std::vector<std::atomic<int>> runs(tasks);
            run_tasks(tasks, [&](std::size_t task) { runs[task].fetch_add(1); });
            for (std::size_t task = 0; task < tasks; ++task) {
                ASSERT_EQ(runs[task].load(), 1) << "threads " << threads << ", task " << task << " of " << tasks;
            }
        }
    }
}

// The refused counts are zero, one past max_worker_threads, and SIZE_MAX, which also catches a
// check that could overflow. After each refusal the count must still be the 3 set just before, and
// the message must name the num_threads parameter.
TEST_F(WorkerPoolTest, CountsOutOfRangeAreRefusedAndChangeNothing) {
    ASSERT_TRUE(set_worker_thread_count(3));
    for (std::size_t count : {std::size_t{0}, max_worker_threads + 1, SIZE_MAX}) {
        Status status = set_worker_thread_count(count);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind(), ErrorKind::InvalidQueryParameter);
        EXPECT_NE(status.error().display().find("num_threads"), std::string::npos);
        EXPECT_EQ(worker_thread_count(), 3u);
    }
}

// Tasks 3, 12, 21, 30, 39, 48 and 57 throw, which is seven of 64. ran reaching 64 shows that a
// throwing task does not cancel the rest, and that run_tasks throws only after all of them
// finished.
TEST_F(WorkerPoolTest, TheFirstExceptionIsRethrownAfterEveryTaskRan) {
    ASSERT_TRUE(set_worker_thread_count(4));
    std::atomic<int> ran{0};
    EXPECT_THROW(run_tasks(64,
                           [&](std::size_t task) {
                               ran.fetch_add(1);
                               if (task % 9 == 3) throw std::runtime_error("task failed");
                           }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);
}

// The eight outer tasks can occupy all four workers, so inner calls that waited for a free worker
// could never finish. 8 × 8 = 64 inner increments shows that every inner batch ran to completion.
TEST_F(WorkerPoolTest, NestedCallsRunInlineAndComplete) {
    ASSERT_TRUE(set_worker_thread_count(4));
    std::atomic<int> inner{0};
    run_tasks(8, [&](std::size_t) { run_tasks(8, [&](std::size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 64);
}

// A resizer cycles the count through 1, 2, 3, 4 while six callers each run 200 rounds of 16 tasks.
// Each round's parts sum to 1 + … + 16 = 136, so every caller must end at 200 × 136 = 27200.
TEST_F(WorkerPoolTest, ConcurrentCallersAndResizesAllFinish) {
    ASSERT_TRUE(set_worker_thread_count(3));
    std::atomic<bool> stop{false};
    std::thread resizer([&] {
        for (std::size_t round = 0; !stop.load(); ++round) {
            ASSERT_TRUE(set_worker_thread_count(1 + round % 4));
        }
    });
    std::vector<std::thread> callers;
    // Each caller writes only its own slot of sums, and parts is local to a round, so these plain
    // longs need no synchronization.
    std::vector<long> sums(6, 0);
    for (std::size_t caller = 0; caller < sums.size(); ++caller) {
        callers.emplace_back([&, caller] {
            for (int round = 0; round < 200; ++round) {
                std::vector<long> parts(16, 0);
                run_tasks(parts.size(), [&](std::size_t task) { parts[task] = static_cast<long>(task) + 1; });
                sums[caller] += std::accumulate(parts.begin(), parts.end(), 0L);
            }
        });
    }
    // Callers are joined before stop is set, so resizes keep happening for the whole time the
    // callers run.
    for (std::thread& caller : callers) caller.join();
    stop = true;
    resizer.join();
    for (long sum : sums) EXPECT_EQ(sum, 200L * 136);
}

TEST_F(WorkerPoolTest, AChildOfForkRunsTasksOnFreshWorkers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // These runtimes do not hold their allocator's locks across fork: a child can
    // inherit one held by a parent thread and hang on its first allocation.
    GTEST_SKIP() << "forking a threaded process is not supported by this sanitizer runtime";
#endif
    ASSERT_TRUE(set_worker_thread_count(4));
    std::atomic<int> warm{0};
    // Running a batch first makes sure the parent's workers already exist when fork happens.
    run_tasks(16, [&](std::size_t) { warm.fetch_add(1); });  // the parent's workers exist now
    // Keep the parent's workers busy while forking, so the child inherits a
    // queue and workers that it does not have.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) run_tasks(8, [](std::size_t) { std::this_thread::yield(); });
    });
    // fork copies only the calling thread, so the child holds the pool's state but none of its
    // worker threads.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must complete 100 tasks, resize to 2, and complete 100 more. _exit ends it without
    // running atexit handlers or static destructors, and reports success as exit code 0 only when
    // ran is 200 and the resize succeeded.
    if (child == 0) {
        std::atomic<int> ran{0};
        run_tasks(100, [&](std::size_t) { ran.fetch_add(1); });
        const bool resized = static_cast<bool>(set_worker_thread_count(2));
        run_tasks(100, [&](std::size_t) { ran.fetch_add(1); });
        _exit(ran.load() == 200 && resized ? 0 : 1);
    }
    stop = true;
    busy.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is false when the child died from a signal rather than calling _exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// For each task, a range must begin where the previous one ended, and its size must lie within
// [items/tasks, items/tasks + 1]. The last range must end at items. For example, 5 items over 3
// tasks gives sizes of 1 or 2 totalling 5, and 0 items gives only empty ranges.
TEST(TaskRange, SplitsContiguouslyIntoNearlyEqualParts) {
    for (std::size_t items : {0u, 1u, 5u, 64u, 1001u}) {
        for (std::size_t tasks : {1u, 2u, 3u, 7u}) {
            std::size_t next = 0;
            for (std::size_t task = 0; task < tasks; ++task) {
                const TaskRange range = task_range(items, tasks, task);
                ASSERT_EQ(range.begin, next);
                ASSERT_LE(range.end - range.begin, items / tasks + 1);
                ASSERT_GE(range.end - range.begin, items / tasks);
                next = range.end;
            }
            ASSERT_EQ(next, items);
        }
    }
}

}  // namespace
}  // namespace tessarin
