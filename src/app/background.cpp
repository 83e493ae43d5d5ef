/*
 * Runs detached task threads, counted through a shared Control block, and periodic loop threads
 * kept in loops_. stop sets stopping, wakes every wait, joins the loops, then waits up to the
 * grace period for the task count to reach zero. The destructor passes no grace, so it joins the
 * loops but does not wait for tasks.
 */
#include "app/background.h"

namespace zarn {

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() { stop(std::chrono::milliseconds(0)); }

void TaskRunner::spawn(std::function<void()> task) {
    // The copied pointer keeps Control alive for a thread that outlives the runner. The count
    // rises before the thread exists, so a stop that follows at once still sees it.
    auto control = control_;
    ++control->running;
    std::thread([control, task = std::move(task)]() {
        task();
        std::lock_guard<std::mutex> lock(control->mutex);
        --control->running;
        control->wake.notify_all();
    }).detach();
}

bool TaskRunner::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(control_->mutex);
    control_->wake.wait_until(lock, deadline, [&] { return control_->stopping.load(); });
    return !control_->stopping;
}

void TaskRunner::every(std::chrono::milliseconds interval, std::function<void()> tick) {
    std::lock_guard<std::mutex> lock(loops_mutex_);
    if (control_->stopping) return;
    loops_.emplace_back([this, interval, tick = std::move(tick)]() {
        auto deadline = std::chrono::steady_clock::now() + interval;
        while (wait_until(deadline)) {
            tick();
            deadline += interval;
            // After a long stall (a suspended laptop) skip the missed ticks instead of
            // firing them all at once.
            auto now = std::chrono::steady_clock::now();
            // Example: with a 1 s interval and a 10 s stall, the next tick comes 1 s from now
            // instead of ten ticks back to back.
            if (deadline < now) deadline = now + interval;
        }
    });
}

void TaskRunner::stop(std::chrono::milliseconds grace) {
    std::vector<std::thread> loops;
    {
        std::lock_guard<std::mutex> lock(loops_mutex_);
        {
            std::lock_guard<std::mutex> control_lock(control_->mutex);
            control_->stopping = true;
            control_->wake.notify_all();
        }
        // Joined outside the lock. Any later call to every() sees stopping and adds no thread.
        loops.swap(loops_);
    }
    for (auto& t : loops) {
        if (t.joinable()) t.join();
    }
    std::unique_lock<std::mutex> lock(control_->mutex);
    control_->wake.wait_for(lock, grace, [&] { return control_->running.load() == 0; });
}

}  // namespace zarn
