#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/task_runner.h"

using namespace zarn;
using namespace std::chrono_literals;

namespace {

// Counts events and lets a test wait for a number of them, with a generous deadline.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int value = 0;
    void bump() {
        std::lock_guard<std::mutex> lock(mutex);
        ++value;
        changed.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return value >= n; });
    }
};

}  // namespace

// A task or a tick that throws is logged and forgotten; the process and the other tasks live on,
// and a periodic loop keeps ticking.
TEST(TaskRunner, ExceptionsAreLoggedAndTheLoopsGoOn) {
    TaskRunner runner;
    Counter ticks, tasks;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(runner.every("flaky tick", 5ms, [&] {
        ticks.bump();
        throw std::runtime_error("tick broke");
    }));
    ASSERT_TRUE(runner.spawn("broken task", [&] {
        tasks.bump();
        throw 42;
    }));
    EXPECT_TRUE(tasks.wait_for(1));
    EXPECT_TRUE(ticks.wait_for(3));
    EXPECT_EQ(runner.stop(), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[zarn_desk] flaky tick failed: tick broke\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[zarn_desk] broken task failed: unknown exception\n"), std::string::npos)
        << log;
}

// stop() wakes every sleep, joins every thread and refuses new tasks.
TEST(TaskRunner, StopEndsSleepsAndRefusesNewTasks) {
    TaskRunner runner;
    Counter asleep;
    std::atomic<bool> woke_by_stop{false};
    ASSERT_TRUE(runner.spawn("sleeper", [&](std::stop_token token) {
        asleep.bump();
        woke_by_stop = !runner.sleep_for(std::chrono::hours(1), token);
    }));
    ASSERT_TRUE(asleep.wait_for(1));
    EXPECT_EQ(runner.stop(std::chrono::seconds(30)), 0u);
    EXPECT_TRUE(woke_by_stop);
    EXPECT_EQ(runner.running_tasks(), 0u);
    EXPECT_FALSE(runner.spawn("late", [] {}));
}

// A task that ignores its stop is reported, not waited for without end.
TEST(TaskRunner, StopReportsTasksThatDoNotEnd) {
    std::atomic<bool> release{false};
    {
        TaskRunner runner;
        Counter started;
        ASSERT_TRUE(runner.spawn("stubborn", [&] {
            started.bump();
            while (!release) std::this_thread::sleep_for(1ms);
        }));
        ASSERT_TRUE(started.wait_for(1));
        EXPECT_EQ(runner.stop(10ms), 1u);
        release = true;
    }  // the destructor joins it
}
