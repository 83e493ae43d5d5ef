// Writes one long recorded conversation into a home's history, for the long-conversation
// benchmark: 500 messages (250 questions and their answers), the answers mixed Markdown (headings,
// lists, emphasis, links, inline code, code blocks of several sizes), some runs calling tools and
// a few updating a plan, as the agent records them.
//   conversation_fixture <home> [messages=500] [shown.json]
// With a third argument, the messages the conversation shows (the questions and, for each run, its
// answer's text) are also written there as JSON, [{"role", "content"}], for the benchmark's floor.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "history/history_store.h"

namespace fs = std::filesystem;
using namespace zarn;

namespace {

const char* const kTopics[] = {"the backup job", "the web server", "a slow query", "the build", "the printer",
                               "the VPN",        "disk space",     "a Python script", "the calendar sync",
                               "the mail filter"};

std::string question(int n) {
    return "How do I sort out " + std::string(kTopics[n % 10]) + " when it stops working after the update (case " +
           std::to_string(n) + ")?";
}

std::string code_block(std::mt19937& rng, int n) {
    std::string code = "```python\n";
    const int lines = 4 + static_cast<int>(rng() % 30);
    for (int i = 0; i < lines; ++i)
        code += "    result_" + std::to_string(i) + " = check(\"item-" + std::to_string(n) + "\", retries=" +
                std::to_string(i % 5) + ")  # step " + std::to_string(i) + "\n";
    return code + "```\n\n";
}

std::string answer(std::mt19937& rng, int n) {
    std::string text = "## What to check for " + std::string(kTopics[n % 10]) + "\n\n";
    text += "The **service** keeps its settings in `config-" + std::to_string(n) +
            ".json`; read them before changing anything, because a restart picks up whatever is there. "
            "Most problems come from a stale cache or a *permission* that was never granted. See "
            "[the manual](https://example.com/manual/" + std::to_string(n) + ") for the details.\n\n";
    const int items = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < items; ++i)
        text += "- Look at the log for lines that mention *timeout* or `refused` (" + std::to_string(i + 1) + ").\n";
    text += "\n";
    if (rng() % 2) text += code_block(rng, n);
    text += "1. Stop the service.\n2. Move the cache aside.\n3. Start it again and watch the log.\n\n";
    text += "If the status says it is running but nothing answers, the port may be taken by another program: "
            "`ss -ltnp` shows which one, and the fix is to move one of them.\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <home> [messages]\n", argv[0]);
        return 2;
    }
    const fs::path home = argv[1];
    const int messages = argc > 2 ? std::atoi(argv[2]) : 500;
    fs::create_directories(home / ".zarn");
    HistoryStore store(home / ".zarn" / "history.db");
    std::mt19937 rng(7);
    nlohmann::json shown = nlohmann::json::array();
    int64_t at = 1765000000000;
    auto id = store.start(question(0), at);
    if (!id) {
        std::fprintf(stderr, "cannot start a conversation: %s\n", id.error().c_str());
        return 1;
    }
    for (int m = 0; m < messages; ++m) {
        const int n = m / 2;
        at += 20000;
        HistoryMessage message;
        message.created_at = at;
        if (m % 2 == 0) {
            message.role = "user";
            message.content = question(n);
        } else {
            // Every third run calls a tool before answering, and every tenth updates its plan.
            if (n % 3 == 0 || n % 10 == 0) {
                HistoryMessage call;
                call.role = "assistant";
                call.content = "Let me look at that first.";
                call.created_at = at;
                if (auto r = store.append(*id, call); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
                HistoryMessage tool;
                tool.role = "tool";
                tool.created_at = at;
                tool.tool_name = n % 10 == 0 ? "update_plan" : "read_file";
                tool.tool_args = {{"path", "/etc/example-" + std::to_string(n) + ".conf"}};
                tool.content = n % 10 == 0 ? "Plan updated:\n[done] Read the settings\n[in_progress] Check the log\n"
                                             "[pending] Restart the service"
                                           : "port = 8080\ncache = /var/cache/example\n";
                tool.duration_ms = 12;
                if (auto r = store.append(*id, tool); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
            }
            message.role = "assistant";
            message.content = answer(rng, n);
            message.provider = "zarn";
            message.model = "zarn-core";
        }
        if (auto r = store.append(*id, message); !r) {
            std::fprintf(stderr, "cannot append message %d: %s\n", m, r.error().c_str());
            return 1;
        }
        // A run's answer shows as one message: its turns' texts, a blank line apart.
        std::string text = message.content;
        if (message.role == "assistant" && (n % 3 == 0 || n % 10 == 0)) text = "Let me look at that first.\n\n" + text;
        shown.push_back({{"role", message.role}, {"content", text}});
    }
    if (argc > 3) std::ofstream(argv[3]) << shown.dump();
    std::printf("%s\n", id->c_str());
    return 0;
}
