#include "common/task_runner.h"

#include <exception>

#include "common/log.h"

namespace zarn {

bool run_guarded(const std::string& what, const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        log_line(what + " failed: " + e.what());
    } catch (...) {
        log_line(what + " failed: unknown exception");
    }
    return false;
}

TaskRunner::~TaskRunner() {
    stop(std::chrono::milliseconds(0));
    // Whatever did not end within the grace period is still owned here: wait for it.
    std::list<std::shared_ptr<Slot>> rest;
    {
        std::lock_guard<std::mutex> lock(c_->mutex);
        rest.swap(c_->slots);
    }
    for (auto& slot : rest) {
        if (!slot->thread.joinable()) continue;
        // A thread cannot join itself; it keeps its slot and the control block alive on its own.
        if (slot->thread.get_id() == std::this_thread::get_id())
            slot->thread.detach();
        else
            slot->thread.join();
    }
}

void TaskRunner::Control::reap_locked() {
    for (auto it = slots.begin(); it != slots.end();) {
        if ((*it)->done && (*it)->thread.get_id() != std::this_thread::get_id()) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = slots.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskRunner::spawn(std::string name, std::function<void(std::stop_token)> task) {
    auto c = c_;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->stop.stop_requested()) return false;
    c->reap_locked();
    auto self = c->slots.emplace_back(std::make_shared<Slot>());
    const std::stop_token token = c->stop.get_token();
    self->thread =
        std::thread([c, self, token, name = std::move(name), task = std::move(task)]() mutable {
            run_guarded(name, [&] { task(token); });
            // What the task holds (the application, possibly this runner's last owner) goes now,
            // before the slot counts as done.
            run_guarded(name, [&] { task = nullptr; });
            std::lock_guard<std::mutex> done_lock(c->mutex);
            self->done = true;
            c->wake.notify_all();
        });
    return true;
}

bool TaskRunner::sleep_for(std::chrono::milliseconds duration, const std::stop_token& token) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    auto c = c_;
    const std::stop_token own = c->stop.get_token();
    // Two tokens can end the sleep: the caller's and the runner's. The wait watches the
    // caller's token and this callback wakes it for the runner's. It is registered before the
    // lock is taken because it runs at once when the runner is already stopping.
    std::stop_callback wake_on_stop(own, [c] {
        std::lock_guard<std::mutex> l(c->mutex);
        c->wake.notify_all();
    });
    std::unique_lock<std::mutex> lock(c->mutex);
    c->wake.wait_until(lock, token, deadline, [&] { return own.stop_requested(); });
    return !token.stop_requested() && !own.stop_requested();
}

bool TaskRunner::every(std::string name, std::chrono::milliseconds interval,
                       std::function<void()> tick) {
    return spawn(name, [this, name, interval, tick = std::move(tick)](std::stop_token token) {
        auto deadline = std::chrono::steady_clock::now() + interval;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (deadline > now &&
                !sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                               std::chrono::milliseconds(1),
                           token))
                return;
            if (token.stop_requested()) return;
            run_guarded(name, tick);
            deadline += interval;
            // After a long stall (a suspended laptop) skip the missed ticks instead of firing
            // them all at once.
            if (deadline < std::chrono::steady_clock::now())
                deadline = std::chrono::steady_clock::now() + interval;
        }
    });
}

size_t TaskRunner::stop(std::chrono::milliseconds grace) {
    // Outside the lock: stop callbacks run inside request_stop() and take the lock themselves.
    c_->stop.request_stop();
    std::unique_lock<std::mutex> lock(c_->mutex);
    c_->wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    c_->wake.wait_until(lock, deadline, [&] {
        for (const auto& slot : c_->slots)
            if (!slot->done && slot->thread.get_id() != std::this_thread::get_id()) return false;
        return true;
    });
    c_->reap_locked();
    size_t left = 0;
    for (const auto& slot : c_->slots)
        if (!slot->done) ++left;
    return left;
}

bool TaskRunner::stopping() const {
    return c_->stop.stop_requested();
}

size_t TaskRunner::running_tasks() const {
    std::lock_guard<std::mutex> lock(c_->mutex);
    size_t n = 0;
    for (const auto& slot : c_->slots)
        if (!slot->done) ++n;
    return n;
}

}  // namespace zarn
