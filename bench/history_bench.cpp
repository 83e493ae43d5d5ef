// The conversation history at scale: recording cost per message, listing 10,000 conversations,
// and a full-text search over 100,000 messages. Goals: under 1 ms, 50 ms and 100 ms.
//   build-bench/bench/history_bench   (its own main; not a Google Benchmark)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "history/history_store.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

int main() {
    // The process id in the folder name keeps runs that happen at the same time on separate
    // databases.
    const auto dir = std::filesystem::temp_directory_path() / ("zarn-history-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The scope makes sure the store is destroyed before remove_all deletes its folder.
        HistoryStore store(dir / "history.db");
        const char* words[] = {"window", "file", "search", "commit", "python", "weather", "lighthouse", "garden",
                               "kernel", "invoice", "recipe", "meeting", "deploy", "café", "привет", "review"};
        // The fixed seed makes every run write the same text.
        std::mt19937 rng(3);
        auto sentence = [&] {
            std::string s;
            for (int w = 0; w < 24; ++w) s += std::string(words[rng() % std::size(words)]) + " ";
            return s;
        };
        // 10,000 conversations of 10 messages each gives the 100,000 messages that are searched.
        // Only the fourth message of conversation 4242 holds "zebracorn", so the rare search
        // should find one conversation.
        const int conversations = 10000, per_conversation = 10;
        const auto started = Clock::now();
        int64_t at = 1700000000000;
        for (int c = 0; c < conversations; ++c) {
            const std::string id = *store.start(sentence(), at);
            for (int m = 0; m < per_conversation; ++m) {
                HistoryMessage msg;
                msg.role = m % 2 ? "assistant" : "user";
                msg.content = sentence() + (c == 4242 && m == 3 ? "zebracorn" : "");
                msg.created_at = ++at;
                (void)store.append(id, msg);
            }
        }
        // The time per message includes generating the sentences as well as the start and append
        // calls.
        const double per_message =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count() / (conversations * per_conversation);

        // Runs `fn` five times and keeps the fastest, which reduces noise from the machine.
        auto time_ms = [](auto&& fn) {
            double best = 1e9;
            for (int i = 0; i < 5; ++i) {
                const auto t0 = Clock::now();
                fn();
                best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            return best;
        };
        size_t listed = 0, found = 0, found_word = 0;
        const double list_ms = time_ms([&] { listed = store.list("", 10000, std::nullopt)->size(); });
        const double rare_ms = time_ms([&] { found = store.list("zebracorn", 50, std::nullopt)->size(); });
        // "lighth" is a prefix of "lighthouse", a word that appears in a large share of the
        // messages; the limit of 50 caps how many results come back.
        const double common_ms = time_ms([&] { found_word = store.list("lighth", 50, std::nullopt)->size(); });
        std::printf("recording: %.3f ms per message (goal < 1)\n", per_message);
        std::printf("listing %zu conversations: %.1f ms (goal < 50)\n", listed, list_ms);
        std::printf("searching 100000 messages, a rare word (%zu found): %.1f ms; a common prefix (%zu, newest 50): %.1f ms (goal < 100)\n",
                    found, rare_ms, found_word, common_ms);
    }
    // The generated database is deleted, so every run starts from an empty folder.
    std::filesystem::remove_all(dir);
    return 0;
}
