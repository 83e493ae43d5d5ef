#pragma once
// What the application last learnt about the core service's availability, shared by every
// caller of the health probe. The lock is held only while the two fields are read or written,
// never while a probe is outstanding.
#include <cstdint>
#include <mutex>
#include <optional>

namespace zarn {

struct CoreHealth {
    std::optional<bool> available;  // empty until the first probe
    int64_t checked_at_ms = 0;      // wall-clock time of that probe, ms since the Unix epoch
};

class CoreHealthCache {
public:
    CoreHealth get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void record(bool available, int64_t checked_at_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = CoreHealth{available, checked_at_ms};
    }

private:
    mutable std::mutex mutex_;
    CoreHealth value_;
};

}  // namespace zarn
