#pragma once
// The wall clock as the files, the history and the page keep time: milliseconds since 1970 (UTC).
#include <chrono>
#include <cstdint>

namespace zarn {

inline int64_t unix_time_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zarn
