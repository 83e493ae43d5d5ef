#include "support/eventually.h"

#include <thread>

namespace zarn::test {

// Probes before reading the clock, so a probe that is true just past the deadline still wins;
// tries are 20 ms apart.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (probe()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zarn::test
