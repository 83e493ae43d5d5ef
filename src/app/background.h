#pragma once
// The asynchronous runtime: one thread per started task (so a long stream or a child process
// never starves short tasks or the timers), and periodic background loops that sleep on a
// stoppable wait so the process and every test can shut down promptly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn {

class TaskRunner {
public:
    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts `task` on its own thread. Tasks still running at stop() are waited for up to the
    // given grace period, then abandoned (they hold shared ownership of what they use).
    void spawn(std::function<void()> task);

    // Runs `tick` every `interval`, the first time one interval after the call. Deadlines are
    // kept on a steady clock, so the period does not drift with the work done in a tick.
    void every(std::chrono::milliseconds interval, std::function<void()> tick);

    // Stops the periodic loops (waking their waits) and waits for them; waits up to `grace`
    // for spawned tasks.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    bool stopping() const { return control_->stopping; }
    size_t running_tasks() const { return control_->running; }

    // Sleeps until `deadline` or until stop(); answers false when stopped.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    // Shared with the task threads, which may outlive the runner when they are abandoned.
    struct Control {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> stopping{false};
        std::atomic<size_t> running{0};
    };
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::mutex loops_mutex_;
    std::vector<std::thread> loops_;
};

}  // namespace zarn
