// Soak: 500 agent runs with tool calls through the real binary (`zarn-desk --web`) against the
// scripted provider, sampling the application's resident memory every 50 runs. A leak per run
// shows as steady growth after the warm-up; the goal is under 10 MB from run 50 to run 500.
//
// Usage: agent_soak_bench [runs]   (its own main; not a Google Benchmark)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// Answers the resident memory of `pid` in KiB by reading the VmRSS line of /proc/<pid>/status,
// e.g. "VmRSS:    51234 kB" gives 51234: strtol skips the spaces after the six-character prefix
// and stops at " kB". Answers -1 when the file cannot be read or has no such line.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
    TempDir home, work;
    // A 20,000-byte file for each run's read_file call, so every run carries a sizeable tool
    // result through the application.
    std::ofstream(work.path() / "notes.txt") << std::string(20000, 'n');
    FakeServer provider;
    // The session bus address points at a socket that is never created in the temporary home, and
    // DISPLAY is given no value.
    DeskProcess desk({{"HOME", home.path().string()},
                      {"ANTHROPIC_BASE_URL", provider.url()},
                      {"ANTHROPIC_API_KEY", "soak"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
                      {"DISPLAY", std::nullopt}},
                     {}, work.path());
    EventReader events(desk.port(), desk.token());
    const auto started = std::chrono::steady_clock::now();
    long warm = -1;
    std::printf("%6s %10s\n", "runs", "RSS (KiB)");
    std::printf("%6d %10ld\n", 0, rss_kib(desk.pid()));
    for (int i = 1; i <= runs; ++i) {
        // Two answers are scripted for each run: the first makes two tool calls and the second
        // ends the run.
        provider.script("/v1/messages",
                        sse_answer(SseFormat::Anthropic,
                                   {"Looking. ", "<read_file><path>notes.txt</path></read_file>",
                                    "<execute_command><command>echo run " + std::to_string(i) +
                                        "</command></execute_command>"}));
        provider.script("/v1/messages", sse_answer(SseFormat::Anthropic, {"Done with run ", std::to_string(i)}));
        auto r = desk.invoke("agent_start", {{"message", "soak " + std::to_string(i)}, {"mode", "desk"},
                                             {"provider", "anthropic"}, {"model", ""}});
        // Any reply other than exactly {"ok": true, "result": null} ends the soak with status 1.
        if (r.body != json{{"ok", true}, {"result", nullptr}}) {
            std::fprintf(stderr, "agent_start failed at run %d: %s\n", i, r.body.dump().c_str());
            return 1;
        }
        // The reader keeps every event since startup, so run i waits until i done-or-error events
        // have been seen in total. An error also ends a run, because this test measures memory,
        // not success.
        const bool done = events.wait_count(
            [](const std::string& name, const json& e) {
                return name == "agent:event" && (e["type"] == "done" || e["type"] == "error");
            },
            static_cast<size_t>(i), std::chrono::seconds(60));
        if (!done) {
            std::fprintf(stderr, "run %d did not end\n", i);
            return 1;
        }
        // Memory is sampled every 50 runs, and the sample at run 50 is the baseline after warm-up.
        if (i % 50 == 0) {
            const long rss = rss_kib(desk.pid());
            if (i == 50) warm = rss;
            std::printf("%6d %10ld\n", i, rss);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long last = rss_kib(desk.pid());
    // Growth is reported in MiB: for example, warm 51200 KiB and last 53248 KiB print as 2.0 MB.
    std::printf("growth after warm-up (run 50 to %d): %.1f MB; %.1f ms per run\n", runs,
                (last - warm) / 1024.0, 1000.0 * seconds / runs);
    return 0;
}
