#pragma once
// System statistics, the process list and the frontmost window, sampled for the statistics bar,
// the system prompt's context block and the model's tools.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sysinfo.h"

namespace zarn {

struct SystemStats {
    float cpu_percent = 0;  // "cpuPercent"; non-finite values serialise as null
    uint64_t mem_used_mb = 0;
    uint64_t mem_total_mb = 0;
    uint64_t mem_percent = 0;
    std::string platform;
    std::string os_release;
};

struct ProcessInfo {
    std::string name;  // valid UTF-8
    uint32_t pid = 0;
    float cpu = 0;  // percent of one core since the previous process refresh
    float mem = 0;  // resident memory in MiB
};

struct ActiveWindowInfo {
    std::string title;
    std::string app;
    uint32_t pid = 0;
};

nlohmann::json to_json(const SystemStats& stats);
nlohmann::json to_json(const ProcessInfo& process);
nlohmann::json to_json(const ActiveWindowInfo& window);

// Integer memory figures: MiB rounded down, percent of used over total rounded down (0 when the
// total is 0).
struct MemoryFigures {
    uint64_t used_mb = 0;
    uint64_t total_mb = 0;
    uint64_t percent = 0;
};
MemoryFigures memory_figures(uint64_t used_bytes, uint64_t total_bytes);

// Overall CPU load in percent between two readings; 0 when no time has passed.
float cpu_percent_between(const CpuTicks& before, const CpuTicks& after);

// A process's CPU use in percent of one core between two readings of its cumulative ticks;
// 0 when no time passed or the counter went backwards (a reused pid).
float process_cpu_percent(uint64_t ticks_before, uint64_t ticks_after, double seconds,
                          uint64_t ticks_per_second);

// The frontmost application's first on-screen window of at least 50 x 50, or the "Unknown"
// record with pid 0.
ActiveWindowInfo choose_active_window(const WindowListing& listing);

constexpr size_t kMaxProcesses = 50;

// The sampler behind one lock. Every sampling holds the lock for its whole duration, so the
// emitter, the commands, the tools and the context builder never interleave refreshes.
class SysInfoState {
  public:
    // Takes a first full refresh, so the first CPU figures have a starting point.
    SysInfoState();

    SystemStats get_stats();
    // At most 50 processes, in the system's enumeration order.
    std::vector<ProcessInfo> get_processes();

  private:
    void refresh_processes_locked(std::vector<ProcessReading>* out);

    std::mutex mutex_;
    std::optional<CpuTicks> last_cpu_;
    std::unordered_map<uint32_t, uint64_t> last_process_ticks_;
    std::chrono::steady_clock::time_point last_process_time_;
    std::string os_version_;
};

// Queries the window system; never fails.
Result<ActiveWindowInfo> get_active_window();

}  // namespace zarn
