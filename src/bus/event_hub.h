#pragma once
// Broadcast of backend events to every listener, in emission order. A listener is a queue that
// a transport drains (the web shell's event stream); a slow listener only delays itself, and one
// that falls 16 MiB behind is closed.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

struct EventMessage {
    std::string name;
    std::string payload;  // serialised JSON
};

class EventListener {
public:
    // Waits up to `timeout_ms` for the next event; nullopt on timeout or when closed.
    std::optional<EventMessage> next(int timeout_ms);
    void close();
    bool closed() const;

private:
    friend class EventHub;
    void push(const EventMessage& message);
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EventMessage> queue_;
    size_t queued_bytes_ = 0;
    bool closed_ = false;
};

class EventHub {
public:
    std::shared_ptr<EventListener> subscribe();
    void emit(const std::string& name, const nlohmann::json& payload);
    void close_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<EventListener>> listeners_;
};

}  // namespace zarn
