#pragma once
// The asynchronous runtime: one thread per started task (so a long stream or a child process
// never starves short tasks or the timers), and periodic loops that sleep on a stoppable wait.
// The runner owns every thread it starts: stop() asks them all to end and joins them, so quit
// leaves nothing running behind the program's back. Every task and every tick runs inside a
// catch-all that logs one line, so an exception never ends the process and a tick keeps ticking.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zarn {

class TaskRunner {
  public:
    TaskRunner() = default;
    // Stops and joins everything still running.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts `task` on a thread of its own. Its stop token is set by stop(). After stop() has
    // begun, new tasks are not started and the answer is false. `name` appears in the log line
    // of an escaping exception.
    bool spawn(std::string name, std::function<void(std::stop_token)> task);
    bool spawn(std::string name, std::function<void()> task) {
        return spawn(std::move(name), [task = std::move(task)](std::stop_token) { task(); });
    }

    // Runs `tick` every `interval`, the first time one interval after the call. Deadlines are
    // kept on a steady clock, so the period does not drift with the work done in a tick.
    bool every(std::string name, std::chrono::milliseconds interval, std::function<void()> tick);

    // Sleeps for `duration` or until the token is set or the runner stops; answers false when
    // woken by a stop.
    bool sleep_for(std::chrono::milliseconds duration, const std::stop_token& token);

    // Asks every task to stop, wakes every sleep and waits up to `grace` for the threads to
    // end, joining those that did. Answers how many did not end in time (0 when all did); the
    // caller decides what to do with them (the application ends the process).
    size_t stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    bool stopping() const;
    // Set when stop() begins. Work that belongs to no run of its own (a command's call to an
    // outside service) waits on it, so quitting ends that wait too.
    std::stop_token stop_token() const { return c_->stop.get_token(); }
    // Tasks started and not finished yet.
    size_t running_tasks() const;

  private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    // Shared with the threads: the last owner of the runner may be one of its own tasks (it
    // held the application), and that thread still needs the lock after the runner is gone.
    struct Control {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::stop_source stop;
        std::list<std::shared_ptr<Slot>> slots;
        void reap_locked();
    };
    std::shared_ptr<Control> c_ = std::make_shared<Control>();
};

// Runs `fn`, logging and swallowing whatever it throws ("<what> failed: <reason>"). Answers
// whether it ran to its end.
bool run_guarded(const std::string& what, const std::function<void()>& fn);

}  // namespace zarn
