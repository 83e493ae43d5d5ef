// What the command sandbox adds to a command: the real binary (`zarn-desk --web`) runs the agent's
// `execute_command "true"` many times under each commandSandbox level, in one run, against the
// scripted provider, and the time each call took is read from its tool_result event (the time the
// application spent running it). Levels take turns round by round, so a busy moment of the
// machine falls on all of them alike. The goal: at most 5 ms added per command in "workspace".
//
// Usage: command_sandbox_bench [rounds=10] [calls per round=20]   (its own main)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/sandbox.h"
#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
    if (landlock_abi() <= 0) {
        std::fprintf(stderr, "this kernel offers no Landlock: nothing to measure\n");
        return 1;
    }
    TempDir home, work;
    // A home folder with secrets and some entries, so strict has folders to split.
    std::filesystem::create_directories(home.path() / ".ssh");
    std::ofstream(home.path() / ".ssh" / "id_test") << "key";
    for (int i = 0; i < 40; ++i) std::filesystem::create_directories(home.path() / ("folder" + std::to_string(i)));
    FakeServer provider;
    DeskProcess desk({{"HOME", home.path().string()},
                      {"ANTHROPIC_BASE_URL", provider.url()},
                      {"ANTHROPIC_API_KEY", "bench"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
                      {"DISPLAY", std::nullopt}},
                     {}, work.path());
    EventReader events(desk.port(), desk.token());
    const std::vector<std::string> levels = {"off", "workspace", "strict"};
    std::map<std::string, std::vector<double>> durations;
    std::string answer;
    for (int i = 0; i < calls; ++i) answer += "<execute_command><command>true</command></execute_command>";
    size_t runs = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& level : levels) {
            auto saved = desk.invoke("settings_save", {{"approvalMode", "auto"}, {"commandSandbox", level}});
            if (saved.body.value("ok", false) != true) {
                std::fprintf(stderr, "settings_save failed: %s\n", saved.body.dump().c_str());
                return 1;
            }
            const size_t before = events.events().size();
            provider.script("/v1/messages", sse_answer(SseFormat::Anthropic, {"Running. ", answer}));
            provider.script("/v1/messages", sse_answer(SseFormat::Anthropic, {"Done."}));
            desk.invoke("agent_start", {{"message", "bench"}, {"mode", "desk"}, {"provider", "anthropic"}, {"model", ""}});
            ++runs;
            const bool done = events.wait_count(
                [](const std::string& name, const json& e) {
                    return name == "agent:event" && (e["type"] == "done" || e["type"] == "error");
                },
                runs, std::chrono::seconds(120));
            if (!done) {
                std::fprintf(stderr, "a run under %s did not end\n", level.c_str());
                return 1;
            }
            const auto all = events.events();
            for (size_t i = before; i < all.size(); ++i) {
                const auto& [name, e] = all[i];
                if (name != "agent:event" || e["type"] != "tool_result") continue;
                if (!e["payload"].value("success", false)) {
                    std::fprintf(stderr, "a command failed under %s: %s\n", level.c_str(), e.dump().c_str());
                    return 1;
                }
                durations[level].push_back(e["payload"].value("durationMs", 0.0));
            }
        }
    }
    const double off = median(durations["off"]);
    std::printf("execute_command \"true\", %d rounds of %d calls per level (median ms per call)\n", rounds, calls);
    int status = 0;
    for (const auto& level : levels) {
        const double m = median(durations[level]);
        std::printf("%-10s %6.2f ms  added %+6.2f ms  ratio %.2f  (%zu calls)\n", level.c_str(), m, m - off,
                    off > 0 ? m / off : 0.0, durations[level].size());
        if (level == "workspace" && m - off > 5.0) status = 2;
    }
    std::printf("goal: workspace adds at most 5 ms per command: %s\n", status == 0 ? "met" : "NOT met");
    return status;
}
