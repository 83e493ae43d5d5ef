#pragma once
// The system-information seam: raw readings of the CPU counters, memory, the process table, the
// operating system's version and the on-screen windows. The arithmetic that turns readings into
// percentages lives in desktop/system_info, so every platform shares it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

// Cumulative CPU time of the whole machine, in the platform's clock ticks.
struct CpuTicks {
    uint64_t busy = 0;
    uint64_t total = 0;
};

struct MemoryReading {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
};

struct ProcessReading {
    uint32_t pid = 0;
    std::string name;        // as the system reports it; may be ill-formed UTF-8
    uint64_t cpu_ticks = 0;  // cumulative user + system time, in clock ticks
    uint64_t rss_bytes = 0;
};

std::optional<CpuTicks> read_cpu_ticks();
std::optional<MemoryReading> read_memory();
// Every process, in the system's own enumeration order.
std::vector<ProcessReading> read_processes();
uint64_t cpu_ticks_per_second();
// The operating system's version text ("" when unknown).
std::string read_os_version();

// One window that is on screen, as the window system lists it front to back.
struct OnScreenWindow {
    std::optional<uint32_t> owner_pid;
    std::optional<uint32_t> width;  // absent when the window reports no bounds
    std::optional<uint32_t> height;
    std::string title;  // "" when the window has none
    std::string app;    // the owning application's name, "" when unknown
};

struct WindowListing {
    std::optional<uint32_t> frontmost_pid;  // the process of the focused application
    std::vector<OnScreenWindow> windows;    // front to back
    // The first window is the focused one, known without its process (some compositors name
    // windows but not the processes behind them).
    bool first_is_focused = false;
};

// The windows as the desktop reports them; an error naming the reason when this desktop does not
// tell other programs about its windows (or there is no desktop at all).
Result<WindowListing> read_on_screen_windows();

}  // namespace zarn

namespace zarn {

// The platform name reported with the statistics ("linux" here).
const char* platform_name();

}  // namespace zarn
