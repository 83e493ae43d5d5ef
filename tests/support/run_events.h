#pragma once
// The events of one agent run driven in-process, collected from the run's own thread, and
// waited for with a generous deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::test {

struct RunEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, nlohmann::json>> list;

    void add(const std::string& type, const nlohmann::json& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        list.emplace_back(type, payload);
        changed.notify_all();
    }
    // The payload of the nth event of `type`, or nothing within 30 s.
    std::optional<nlohmann::json> wait(const std::string& type, size_t nth = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<nlohmann::json> found;
        changed.wait_for(lock, std::chrono::seconds(30), [&] {
            size_t seen = 0;
            for (auto& [t, p] : list)
                if (t == type && ++seen == nth) return found = p, true;
            return false;
        });
        return found;
    }
    size_t count(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(
            std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.first == type; }));
    }
};

}  // namespace zarn::test
