// Knowledge folders through the binary, against ripgrep on the same generated tree in the same
// run: indexing the tree from scratch (knowledge_add_folder until the folder is idle) against one
// `rg` pass that reads every file; knowledge_search over that index (median and p95 of the
// command's round trip); how long a changed file takes to be found by its new words; and the
// app's CPU while it only watches the folders.
//   build-bench/bench/knowledge_bench [files=10000] [total MB=200]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desk_process.h"
#include "support/test_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zarn::test;
using nlohmann::json;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// User and system CPU ticks of a process and its threads so far.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 1; fields >> f; ++i) {
        if (i == 12) utime = std::stol(f);
        if (i == 13) {
            stime = std::stol(f);
            break;
        }
    }
    return utime + stime;
}

// A tree of text, Markdown and code files written like real prose: words drawn by Zipf's law
// (a word's share falls with its rank) from a lexicon of common function words, a few dozen
// topic words at the ranks a search term usually has, and twenty thousand made-up words, with a
// code identifier now and then. `files` of them fill about `bytes` in all.
void make_tree(const fs::path& root, int files, size_t bytes) {
    std::mt19937 rng(11);
    const std::vector<std::string> common = {
        "the",  "of",   "and",   "to",   "in",    "a",     "is",   "that", "for", "it",   "as",    "with", "was", "on",
        "be",   "by",   "at",    "this", "are",   "from",  "or",   "an",   "not", "which", "have", "but",  "has", "can",
        "will", "their", "more", "one",  "all",   "when",  "been", "were", "also", "into", "other", "its",  "how", "we"};
    const std::vector<std::string> topics = {
        "service", "config", "restart", "cache",  "permission", "network", "timeout", "budget",
        "invoice", "meeting", "garden", "report", "kernel",     "memory",  "thread",  "socket",
        "window",  "pointer", "render", "parser", "history",    "answer",  "folder",  "search"};
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa", "gu", "fe", "zo", "bi", "ha", "jo"};
    std::vector<std::string> lexicon = common;
    // Topic words at ranks 60, 75, ... 405: each in a few to a third of the passages.
    for (size_t made = 0; lexicon.size() < 20000 + common.size() + topics.size(); ++made) {
        const size_t rank = lexicon.size() + 1;
        if (rank >= 60 && (rank - 60) % 15 == 0 && (rank - 60) / 15 < topics.size()) {
            lexicon.push_back(topics[(rank - 60) / 15]);
            continue;
        }
        std::string w;
        for (size_t k = made, n = 2 + made % 3; n > 0; --n, k /= 16) w += syllables[k % 16];
        lexicon.push_back(w + std::to_string(made % 7));
    }
    std::vector<double> cumulative(lexicon.size());
    double total = 0;
    for (size_t r = 0; r < lexicon.size(); ++r) cumulative[r] = total += 1.0 / static_cast<double>(r + 1);
    std::uniform_real_distribution<double> pick(0, total);
    const auto word = [&]() -> const std::string& {
        return lexicon[static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin())];
    };
    const char* exts[] = {"md", "txt", "cpp", "py", "ts"};
    const size_t per_file = bytes / static_cast<size_t>(files);
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("area" + std::to_string(i % 50)) / ("part" + std::to_string(i % 9));
        fs::create_directories(dir);
        std::string text;
        text.reserve(per_file + 200);
        int line_words = 0;
        while (text.size() < per_file) {
            if (rng() % 40 == 0) text += "handle_" + topics[rng() % topics.size()] + "_" + std::to_string(rng() % 500);
            else text += word();
            text += ++line_words % 12 == 0 ? "\n" : " ";
        }
        text += "\nunique marker doc" + std::to_string(i) + "\n";
        std::ofstream(dir / ("file" + std::to_string(i) + "." + exts[i % 5]), std::ios::binary) << text;
    }
}

std::string folder_state(const DeskProcess& desk, const std::string& folder) {
    const json list = desk.invoke("knowledge_list").body;
    if (list["ok"] != true) return "";
    for (const auto& f : list["result"]["folders"])
        if (f["path"] == folder) return f.value("state", "");
    return "";
}

// The size of the knowledge database under `dir`, or of its write-ahead log.
uintmax_t database_bytes(const fs::path& dir, bool log) {
    uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.path().filename() == (log ? "knowledge.db-wal" : "knowledge.db")) total += entry.file_size(ec);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const size_t megabytes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;
    TempDir home, tree;
    const std::string folder = tree.path().string();
    std::printf("generating %d files, %zu MB...\n", files, megabytes);
    make_tree(tree.path(), files, megabytes << 20);

    // ripgrep reads every file once (a word no file holds), its page cache as warm as ours.
    // rg exits 1 when nothing matched, as here; anything else means it did not run.
    const std::string rg = "rg -c zzqqxx " + folder + " > /dev/null 2>&1";
    (void)std::system(rg.c_str());
    auto t0 = Clock::now();
    const int rg_status = std::system(rg.c_str());
    const double rg_ms = ms_since(t0);
    if (!WIFEXITED(rg_status) || WEXITSTATUS(rg_status) != 1) {
        std::fprintf(stderr, "ripgrep did not run (install the package ripgrep): status %d\n", rg_status);
        return 1;
    }

    DeskProcess desk({{"HOME", home.path().string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    t0 = Clock::now();
    const long ticks_before = cpu_ticks(desk.pid());
    const json added = desk.invoke("knowledge_add_folder", {{"path", folder}}).body;
    if (added["ok"] != true) {
        std::fprintf(stderr, "knowledge_add_folder failed: %s\n", added.dump().c_str());
        return 1;
    }
    while (folder_state(desk, folder) != "ready") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double index_ms = ms_since(t0);
    const double index_cpu_s = static_cast<double>(cpu_ticks(desk.pid()) - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK));

    // Searches: topic words, a question in plain words, an identifier, a rare marker, a part of
    // a word and of an identifier.
    const std::vector<std::string> queries = {"restart cache", "how to restart the cache", "handle_socket", "permission network timeout",
                                              "doc4242",       "garden meeting",           "rend",          "dle_sock"};
    std::vector<double> times;
    std::vector<std::vector<double>> by_query(queries.size());
    for (int round = 0; round < 40; ++round)
        for (size_t qi = 0; qi < queries.size(); ++qi) {
            const std::string& q = queries[qi];
            t0 = Clock::now();
            const json r = desk.invoke("knowledge_search", {{"query", q}, {"limit", 8}}).body;
            times.push_back(ms_since(t0));
            by_query[qi].push_back(times.back());
            if (r["ok"] != true) {
                std::fprintf(stderr, "knowledge_search failed: %s\n", r.dump().c_str());
                return 1;
            }
        }
    std::sort(times.begin(), times.end());
    // The worst case, reported apart: words every passage holds, so every passage is ranked.
    std::vector<double> worst;
    for (int round = 0; round < 10; ++round) {
        t0 = Clock::now();
        (void)desk.invoke("knowledge_search", {{"query", "the of and"}, {"limit", 8}});
        worst.push_back(ms_since(t0));
    }
    std::sort(worst.begin(), worst.end());

    // A change found by its new words.
    const fs::path changed = tree.path() / "area3" / "part3" / "file3.py";
    t0 = Clock::now();
    std::ofstream(changed, std::ios::binary) << "freshly written zebrafinch notes\n";
    for (;;) {
        const json r = desk.invoke("knowledge_search", {{"query", "zebrafinch"}, {"limit", 1}}).body;
        if (r["ok"] == true && !r["result"]["results"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double change_ms = ms_since(t0);

    // Watching only: ten quiet seconds.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = cpu_ticks(desk.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle_percent = 100.0 * static_cast<double>(cpu_ticks(desk.pid()) - before) /
                                static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0;

    std::printf("tree                         %d files, %zu MB; the index %.0f MB and its write-ahead log %.0f MB\n", files,
                megabytes, static_cast<double>(database_bytes(home.path(), false)) / 1048576.0,
                static_cast<double>(database_bytes(home.path(), true)) / 1048576.0);
    std::printf("index from scratch           %9.0f ms   rg one pass %7.0f ms   ratio %.1fx (goal: at most 15x)\n",
                index_ms, rg_ms, index_ms / rg_ms);
    std::printf("  the app's CPU while indexing %.1f s\n", index_cpu_s);
    std::printf("knowledge_search             median %6.1f ms   p95 %6.1f ms (goal: p95 at most 30 ms)\n",
                times[times.size() / 2], times[times.size() * 95 / 100]);
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        std::sort(by_query[qi].begin(), by_query[qi].end());
        std::printf("  %-26s median %6.1f ms   max %6.1f ms\n", ("\"" + queries[qi] + "\"").c_str(),
                    by_query[qi][by_query[qi].size() / 2], by_query[qi].back());
    }
    std::printf("  words in every passage     median %6.1f ms (\"the of and\", reported apart)\n", worst[worst.size() / 2]);
    std::printf("a changed file found after   %9.0f ms (goal: within 2 s)\n", change_ms);
    std::printf("CPU while watching           %9.2f %% of a core (goal: at most 0.5 %%)\n", idle_percent);
    return 0;
}
