#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "desktop/system_info.h"
#include "platform/desktop_session.h"

using nlohmann::json;
using namespace zarn;

TEST(SystemInfo, MemoryArithmetic) {
    const uint64_t gib = 1ull << 30;
    struct Case {
        uint64_t used, total, used_mb, total_mb, percent;
    };
    const Case cases[] = {
        {8 * gib, 16 * gib, 8192, 16384, 50},
        {8 * gib + 1, 16 * gib, 8192, 16384, 50},
        {8 * gib - 1, 16 * gib, 8191, 16384, 49},
        {0, 16 * gib, 0, 16384, 0},
        {16 * gib, 16 * gib, 16384, 16384, 100},
        {0, 0, 0, 0, 0},
        {5, 0, 0, 0, 0},
        {(1ull << 20) - 1, 1ull << 20, 0, 1, 99},
        // Huge figures keep exact rounding instead of overflowing the product.
        {std::numeric_limits<uint64_t>::max() / 2, std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max() / 2 / (1 << 20),
         std::numeric_limits<uint64_t>::max() / (1 << 20), 49},
    };
    for (const auto& c : cases) {
        auto m = memory_figures(c.used, c.total);
        EXPECT_EQ(m.used_mb, c.used_mb) << c.used << "/" << c.total;
        EXPECT_EQ(m.total_mb, c.total_mb) << c.used << "/" << c.total;
        EXPECT_EQ(m.percent, c.percent) << c.used << "/" << c.total;
    }
}

TEST(SystemInfo, CpuPercentBetweenReadings) {
    struct Case {
        CpuTicks before, after;
        float expected;
    };
    const Case cases[] = {
        {{100, 1000}, {150, 1100}, 50.0f},
        {{100, 1000}, {100, 1100}, 0.0f},
        {{100, 1000}, {200, 1100}, 100.0f},
        {{100, 1000}, {100, 1000}, 0.0f},  // no time passed
        {{100, 1000}, {90, 900}, 0.0f},    // counters went backwards (a reset)
        {{0, 0}, {1, 4}, 25.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(cpu_percent_between(c.before, c.after), c.expected)
            << c.before.busy << "/" << c.before.total << " -> " << c.after.busy << "/"
            << c.after.total;
    }
}

TEST(SystemInfo, StatsJsonNamesAndNonFiniteCpu) {
    SystemStats s{12.5f, 8192, 16384, 50, "linux", "12"};
    EXPECT_EQ(to_json(s), (json{{"cpuPercent", 12.5},
                                {"memUsedMB", 8192},
                                {"memTotalMB", 16384},
                                {"memPercent", 50},
                                {"platform", "linux"},
                                {"osRelease", "12"}}));
    s.cpu_percent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(to_json(s)["cpuPercent"].is_null());
    s.cpu_percent = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(to_json(s)["cpuPercent"].is_null());
    EXPECT_EQ(to_json(ProcessInfo{"bash", 42, 1.5f, 2.25f}),
              (json{{"name", "bash"}, {"pid", 42}, {"cpu", 1.5}, {"mem", 2.25}}));
}

TEST(SystemInfo, ChoosingTheActiveWindow) {
    using W = OnScreenWindow;
    const ActiveWindowInfo unknown{"Unknown", "Unknown", 0};
    struct Case {
        const char* what;
        WindowListing listing;
        ActiveWindowInfo expected;
    };
    const Case cases[] = {
        {"nothing on screen", {7, {}}, unknown},
        {"no frontmost application", {std::nullopt, {W{7, 800, 600, "Doc", "Editor"}}}, unknown},
        {"first window of the frontmost application",
         {7,
          {W{9, 800, 600, "Other", "Other"}, W{7, 800, 600, "Doc", "Editor"},
           W{7, 800, 600, "Second", "Editor"}}},
         {"Doc", "Editor", 7}},
        {"small palettes are passed over",
         {7,
          {W{7, 49, 600, "Palette", "Editor"}, W{7, 600, 49, "Bar", "Editor"},
           W{7, 50, 50, "Doc", "Editor"}}},
         {"Doc", "Editor", 7}},
        {"windows without bounds count",
         {7, {W{7, std::nullopt, std::nullopt, "Doc", "Editor"}}},
         {"Doc", "Editor", 7}},
        {"windows without an owner are passed over",
         {7, {W{std::nullopt, 800, 600, "X", "X"}}},
         unknown},
        {"only small windows", {7, {W{7, 20, 20, "Tiny", "Editor"}}}, unknown},
        {"no title", {7, {W{7, 800, 600, "", "Editor"}}}, {"", "Editor", 7}},
        {"a focused window known without its process",
         {std::nullopt, {W{std::nullopt, std::nullopt, std::nullopt, "Doc", "editor"}}, true},
         {"Doc", "editor", 0}},
        {"ill-formed names are repaired",
         {7, {W{7, 800, 600, "a\xff", "b"}}},
         {"a\xEF\xBF\xBD", "b", 7}},
    };
    for (const auto& c : cases) {
        auto got = choose_active_window(c.listing);
        EXPECT_EQ(got.title, c.expected.title) << c.what;
        EXPECT_EQ(got.app, c.expected.app) << c.what;
        EXPECT_EQ(got.pid, c.expected.pid) << c.what;
    }
}

namespace {

size_t count_processes() {
    size_t n = 0;
    DIR* dir = opendir("/proc");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

TEST(SystemInfo, SamplerReadsThisMachine) {
    SysInfoState sampler;
    auto stats = sampler.get_stats();
    EXPECT_EQ(stats.platform, "linux");
    EXPECT_GT(stats.mem_total_mb, 0u);
    EXPECT_LE(stats.mem_used_mb, stats.mem_total_mb);
    EXPECT_LE(stats.mem_percent, 100u);
    EXPECT_GE(stats.cpu_percent, 0.0f);
    EXPECT_LE(stats.cpu_percent, 100.0f);

    auto processes = sampler.get_processes();
    EXPECT_LE(processes.size(), kMaxProcesses);
    // With well over 50 processes running, the list is cut at exactly 50.
    if (count_processes() >= kMaxProcesses + 10) EXPECT_EQ(processes.size(), kMaxProcesses);
    ASSERT_FALSE(processes.empty());
    for (const auto& p : processes) {
        EXPECT_GT(p.pid, 0u);
        EXPECT_GE(p.cpu, 0.0f);
        EXPECT_GE(p.mem, 0.0f);
        EXPECT_TRUE(std::isfinite(p.cpu));
    }
}

TEST(SystemInfo, ProcessCpuPercent) {
    struct Case {
        uint64_t before, after;
        double seconds;
        uint64_t hz;
        float expected;
    };
    const Case cases[] = {
        {100, 150, 1.0, 100, 50.0f},   // half a core for a second
        {100, 300, 1.0, 100, 200.0f},  // two cores: a share of one core, above 100
        {0, 0, 2.0, 100, 0.0f},
        {100, 90, 1.0, 100, 0.0f},   // a reused pid whose counter started again
        {100, 150, 0.0, 100, 0.0f},  // no time passed
        {100, 150, 1.0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(process_cpu_percent(c.before, c.after, c.seconds, c.hz), c.expected)
            << c.before << " -> " << c.after << " in " << c.seconds;
    }
}

TEST(SystemInfo, ProcessReadingSeesThisProcessWork) {
    // Field positions in /proc/PID/stat are easy to get wrong; this process's own CPU counter
    // must grow while it works.
    const auto me = static_cast<uint32_t>(getpid());
    auto ticks_of_me = [me]() -> std::optional<ProcessReading> {
        for (auto& p : read_processes()) {
            if (p.pid == me) return p;
        }
        return std::nullopt;
    };
    auto before = ticks_of_me();
    ASSERT_TRUE(before);
    EXPECT_GT(before->rss_bytes, 0u);
    EXPECT_FALSE(before->name.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile double sink = 0;
    uint64_t after = before->cpu_ticks;
    while (after == before->cpu_ticks && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000000; ++i) sink = sink + 1.0;
        after = ticks_of_me()->cpu_ticks;
    }
    EXPECT_GT(after, before->cpu_ticks);
}

TEST(SystemInfo, NoDesktopMeansNoActiveWindowWithTheReason) {
    const char* saved = std::getenv("DISPLAY");
    const char* saved_wayland = std::getenv("WAYLAND_DISPLAY");
    std::string keep = saved ? saved : "", keep_wayland = saved_wayland ? saved_wayland : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const DesktopFacts facts = desktop_facts(true);
    auto w = get_active_window();
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    if (saved_wayland) setenv("WAYLAND_DISPLAY", keep_wayland.c_str(), 1);
    EXPECT_EQ(facts.session, DesktopSession::Absent);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("No desktop session"), std::string::npos) << w.error();
}
