#include "bus/event_hub.h"

#include <chrono>
#include <string>

#include "common/log.h"

namespace zarn {

namespace {
// A listener that stops reading (a stalled browser tab) must not grow without bound: past this
// many bytes waiting it is disconnected (its page reconnects and reloads what it shows).
constexpr size_t kMaxQueuedBytes = 16u << 20;
}  // namespace

std::optional<EventMessage> EventListener::next(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    EventMessage message = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message.name.size() + message.payload.size();
    return message;
}

void EventListener::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

bool EventListener::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void EventListener::push(const EventMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    const size_t size = message.name.size() + message.payload.size();
    if (queued_bytes_ + size > kMaxQueuedBytes) {
        // Dropping single events would leave the page with a silently wrong picture; a closed
        // stream is noticed and followed by a fresh start.
        closed_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        ready_.notify_all();
        log_line("an event listener fell " + std::to_string(kMaxQueuedBytes >> 20) +
                 " MiB behind and was disconnected");
        return;
    }
    queued_bytes_ += size;
    queue_.push_back(message);
    ready_.notify_one();
}

std::shared_ptr<EventListener> EventHub::subscribe() {
    auto listener = std::make_shared<EventListener>();
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
    return listener;
}

void EventHub::emit(const std::string& name, const nlohmann::json& payload) {
    EventMessage message{name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    // Holding the hub lock while pushing keeps one global emission order for every listener.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (auto listener = it->lock(); listener && !listener->closed()) {
            listener->push(message);
            ++it;
        } else {
            it = listeners_.erase(it);
        }
    }
}

void EventHub::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : listeners_) {
        if (auto listener = weak.lock()) listener->close();
    }
    listeners_.clear();
}

}  // namespace zarn
