/*
 * Turns the platform's raw readings into the figures the page and the model receive. The to_json
 * overloads serialise statistics, processes and the active window, writing non-finite floats as
 * null. SysInfoState keeps the previous overall CPU ticks and each process's cumulative ticks
 * behind one mutex. Each get_stats or get_processes call measures against the reading left by the
 * previous call, then replaces it; the constructor takes the first readings, so the first call
 * already has a baseline. choose_active_window picks one window from a listing with plain rules,
 * and get_active_window feeds it the current listing.
 */
#include "desktop/system_info.h"

#include <cmath>

#include "common/utf8.h"

namespace zarn {

using nlohmann::json;

json to_json(const SystemStats& stats) {
    // A non-finite load is sent as null instead of a number.
    json cpu = std::isfinite(stats.cpu_percent) ? json(stats.cpu_percent) : json(nullptr);
    return json{{"cpuPercent", cpu},
                {"memUsedMB", stats.mem_used_mb},
                {"memTotalMB", stats.mem_total_mb},
                {"memPercent", stats.mem_percent},
                {"platform", stats.platform},
                {"osRelease", stats.os_release}};
}

json to_json(const ProcessInfo& p) {
    auto number = [](float v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    return json{{"name", p.name}, {"pid", p.pid}, {"cpu", number(p.cpu)}, {"mem", number(p.mem)}};
}

json to_json(const ActiveWindowInfo& w) {
    return json{{"title", w.title}, {"app", w.app}, {"pid", w.pid}};
}

MemoryFigures memory_figures(uint64_t used_bytes, uint64_t total_bytes) {
    MemoryFigures m;
    // Integer division rounds down: 1,610,612,736 bytes gives 1536 MiB.
    m.used_mb = used_bytes / (1024 * 1024);
    m.total_mb = total_bytes / (1024 * 1024);
    // used * 100 could overflow 64 bits only beyond 160 PiB; the 128-bit product keeps the
    // rounding exact anyway.
    m.percent =
        total_bytes == 0
            ? 0
            : static_cast<uint64_t>(static_cast<unsigned __int128>(used_bytes) * 100 / total_bytes);
    return m;
}

float cpu_percent_between(const CpuTicks& before, const CpuTicks& after) {
    // A total that did not grow, or a busy count that fell, gives 0 instead of wrapping the
    // unsigned subtraction.
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    const double busy = static_cast<double>(after.busy - before.busy);
    const double total = static_cast<double>(after.total - before.total);
    // Example: 200 busy ticks out of 800 gives 25; the result is capped at 100.
    return static_cast<float>(std::min(100.0, busy * 100.0 / total));
}

float process_cpu_percent(uint64_t ticks_before, uint64_t ticks_after, double seconds,
                          uint64_t ticks_per_second) {
    if (ticks_after < ticks_before || seconds <= 0 || ticks_per_second == 0) return 0.0f;
    // Example: 150 ticks at 100 per second over 1.5 s gives 100, one full core. There is no cap,
    // so a process running on several cores can go above 100.
    return static_cast<float>(static_cast<double>(ticks_after - ticks_before) /
                              static_cast<double>(ticks_per_second) / seconds * 100.0);
}

ActiveWindowInfo choose_active_window(const WindowListing& listing) {
    // First choice: the first window in listing order owned by the frontmost pid. A window of
    // unknown width or height is not ruled out by size.
    if (listing.frontmost_pid) {
        for (const auto& w : listing.windows) {
            if (!w.owner_pid || *w.owner_pid != *listing.frontmost_pid) continue;
            // Palettes and other small helper windows are passed over.
            if (w.width && *w.width < 50) continue;
            if (w.height && *w.height < 50) continue;
            return ActiveWindowInfo{utf8_lossy(w.title), utf8_lossy(w.app), *w.owner_pid};
        }
    }
    // Fallback when there is no frontmost pid or none of its windows qualifies: the first listed
    // window, if the listing marks it as focused.
    if (listing.first_is_focused && !listing.windows.empty()) {
        const auto& w = listing.windows.front();
        return ActiveWindowInfo{utf8_lossy(w.title), utf8_lossy(w.app), w.owner_pid.value_or(0)};
    }
    return ActiveWindowInfo{"Unknown", "Unknown", 0};
}

// The OS version is read once. The refresh with no output only records the baseline ticks and
// time.
SysInfoState::SysInfoState() : os_version_(read_os_version()) {
    last_cpu_ = read_cpu_ticks();
    refresh_processes_locked(nullptr);
}

SystemStats SysInfoState::get_stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    SystemStats s;
    auto now = read_cpu_ticks();
    // If the tick read fails, cpu_percent keeps its default 0 and last_cpu_ is left as it was, so
    // the next successful read measures over the longer span.
    if (now && last_cpu_) s.cpu_percent = cpu_percent_between(*last_cpu_, *now);
    if (now) last_cpu_ = now;
    if (auto mem = read_memory()) {
        const uint64_t used =
            mem->total_bytes > mem->available_bytes ? mem->total_bytes - mem->available_bytes : 0;
        auto figures = memory_figures(used, mem->total_bytes);
        s.mem_used_mb = figures.used_mb;
        s.mem_total_mb = figures.total_mb;
        s.mem_percent = figures.percent;
    }
    s.platform = platform_name();
    s.os_release = os_version_;
    return s;
}

void SysInfoState::refresh_processes_locked(std::vector<ProcessReading>* out) {
    auto readings = read_processes();
    const auto now = std::chrono::steady_clock::now();
    // Cleared first, so pids that have exited leave no stale baseline.
    last_process_ticks_.clear();
    for (const auto& p : readings) last_process_ticks_[p.pid] = p.cpu_ticks;
    last_process_time_ = now;
    if (out) *out = std::move(readings);
}

std::vector<ProcessInfo> SysInfoState::get_processes() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out before the refresh, because the refresh overwrites both the map and the time.
    const auto previous_ticks = std::move(last_process_ticks_);
    const auto previous_time = last_process_time_;
    std::vector<ProcessReading> readings;
    refresh_processes_locked(&readings);
    // The span since the previous process refresh: the constructor's or the last get_processes
    // call's.
    const double seconds =
        std::chrono::duration<double>(last_process_time_ - previous_time).count();
    const uint64_t ticks_per_second = cpu_ticks_per_second();

    std::vector<ProcessInfo> out;
    out.reserve(std::min(readings.size(), kMaxProcesses));
    for (const auto& p : readings) {
        // Only the first kMaxProcesses are returned, although the refresh recorded baselines for
        // every process read.
        if (out.size() == kMaxProcesses) break;
        ProcessInfo info;
        info.name = utf8_lossy(p.name);
        info.pid = p.pid;
        // A process first seen in this refresh has no earlier figure to compare with: 0 %.
        auto before = previous_ticks.find(p.pid);
        if (before != previous_ticks.end()) {
            info.cpu = process_cpu_percent(before->second, p.cpu_ticks, seconds, ticks_per_second);
        }
        // Resident bytes to MiB as a float: 52,428,800 bytes gives 50.
        info.mem = static_cast<float>(static_cast<double>(p.rss_bytes) / 1024.0 / 1024.0);
        out.push_back(std::move(info));
    }
    return out;
}

Result<ActiveWindowInfo> get_active_window() {
    auto listing = read_on_screen_windows();
    if (!listing) return make_error(listing.error());
    return choose_active_window(*listing);
}

}  // namespace zarn
