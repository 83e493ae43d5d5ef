// History search through the binary: `history_list {query}` over a generated history of 10,000
// conversations holding one million messages, timed as the page sees it (the command's round trip
// to zarn-desk), and the size of the database file against the text it holds.
//
// The text follows Zipf's law over a lexicon of common function words, some topic words at middle
// ranks and about 20,000 made-up words; short questions alternate with answers of a few hundred
// words, some holding code. A tenth of the conversations were taken up again later, so the order
// of their last update differs from the order they were written in.
//   build/bench/history_search_bench [conversations=10000] [rounds=25] [home to keep and reuse]
// With a third argument the generated history stays in that folder, and a later run that finds
// it there measures it again (opening it with the binary migrates it first, if it is older).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite_statement.h"
#include "history/history_store.h"
#include "support/desk_process.h"
#include "support/test_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zarn;
using namespace zarn::test;
using nlohmann::json;

namespace {

constexpr int kMessagesPerConversation = 100;
constexpr int kMadeUpWords = 20000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Words by rank, most frequent first, drawn with a Zipf weight of 1/rank.
class Lexicon {
public:
    explicit Lexicon(std::mt19937& rng) {
        const char* function_words[] = {
            "the",   "of",    "and",   "to",    "a",     "in",    "is",    "it",    "you",   "that",  "for",
            "this",  "with",  "on",    "be",    "are",   "as",    "can",   "if",    "or",    "not",   "have",
            "will",  "your",  "from",  "by",    "at",    "an",    "but",   "what",  "all",   "do",    "there",
            "when",  "which", "they",  "we",    "would", "so",    "one",   "more",  "use",   "then",  "how",
            "about", "out",   "them",  "some",  "could", "into",  "than",  "other", "its",   "only",  "also",
            "any",   "each",  "may",   "these", "first", "like",  "just",  "should", "here", "where", "because",
            "over",  "such",  "after", "most",  "make",  "need",  "well",  "both",  "does",  "very",  "through",
            "while", "before", "same", "those", "without", "their", "my",  "me",    "i",     "was",   "were",
            "has",   "had",   "been",  "no",    "yes",   "up",    "down",  "again", "still", "even",  "now"};
        const char* topic_words[] = {
            "kernel",   "socket",    "invoice",  "garden",   "recipe",   "python",   "deploy",    "meeting",
            "budget",   "timeout",   "network",  "database", "server",   "window",   "folder",    "backup",
            "password", "printer",   "holiday",  "flight",   "weather",  "lighthouse", "compiler", "thread",
            "memory",   "cache",     "config",   "release",  "review",   "contract", "customer",  "schedule",
            "migration", "container", "cluster", "package",  "library",  "function", "variable",  "pointer",
            "render",   "parser",    "history",  "answer",   "search",   "report",   "ledger",    "mortgage",
            "tomato",   "bicycle",   "violin",   "marathon", "telescope", "glacier", "harbour",   "chemistry"};
        words_.assign(std::begin(function_words), std::end(function_words));
        std::set<std::string> taken(words_.begin(), words_.end());
        for (const char* t : topic_words) taken.insert(t);
        const char* onsets[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z",
                                "br", "dr", "gl", "kr", "pl", "st", "sh", "th", "tr", "qu"};
        const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea", "y"};
        const char* codas[] = {"", "", "", "n", "r", "l", "s", "x", "m", "nd", "rk"};
        std::vector<std::string> made_up;
        while (made_up.size() < kMadeUpWords) {
            std::string w;
            const int syllables = 2 + static_cast<int>(rng() % 3);
            for (int s = 0; s < syllables; ++s)
                w += std::string(onsets[rng() % std::size(onsets)]) + vowels[rng() % std::size(vowels)] +
                     (s + 1 == syllables ? codas[rng() % std::size(codas)] : "");
            if (taken.insert(w).second) made_up.push_back(w);
        }
        // The topic words sit at middle ranks, among the made-up ones.
        size_t next_topic = 0;
        for (size_t i = 0; i < made_up.size(); ++i) {
            if (i >= 50 && i % 7 == 0 && next_topic < std::size(topic_words)) words_.push_back(topic_words[next_topic++]);
            words_.push_back(made_up[i]);
        }
        std::vector<double> weights;
        for (size_t r = 0; r < words_.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
        rank_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }

    const std::string& draw(std::mt19937& rng) { return words_[rank_(rng)]; }
    const std::string& at_rank(size_t r) const { return words_.at(r); }
    size_t size() const { return words_.size(); }

private:
    std::vector<std::string> words_;
    std::discrete_distribution<size_t> rank_;
};

// Messages of a conversation: questions of a few words, answers of a few hundred in paragraphs,
// a sixth of them with a block of code whose names join lexicon words with underscores.
class Writer {
public:
    explicit Writer(uint32_t seed) : rng_(seed), lexicon_(rng_) {}

    std::string question() {
        std::string s = sentence(4 + rng_() % 24);
        s.back() = '?';
        return s;
    }

    std::string answer() {
        std::string out;
        const size_t words = 60 + rng_() % 380;
        size_t written = 0;
        while (written < words) {
            const size_t n = 6 + rng_() % 18;
            if (!out.empty()) out += rng_() % 4 == 0 ? "\n\n" : " ";
            out += sentence(n);
            written += n;
        }
        if (rng_() % 6 == 0) out += "\n\n" + code();
        return out;
    }

    const Lexicon& lexicon() const { return lexicon_; }
    std::mt19937& rng() { return rng_; }

private:
    std::string sentence(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i) s += rng_() % 12 == 0 ? ", " : " ";
            s += lexicon_.draw(rng_);
        }
        s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        return s + ".";
    }

    std::string name() { return lexicon_.at_rank(40 + rng_() % 2000) + "_" + lexicon_.draw(rng_); }

    std::string code() {
        std::string c = "```python\ndef " + name() + "(" + lexicon_.draw(rng_) + ", " + lexicon_.draw(rng_) + "):\n";
        const int lines = 3 + static_cast<int>(rng_() % 10);
        for (int l = 0; l < lines; ++l)
            c += "    " + name() + " = " + name() + "(" + lexicon_.draw(rng_) + ", " + std::to_string(rng_() % 100) + ")\n";
        return c + "    return " + name() + "\n```";
    }

    std::mt19937 rng_;
    Lexicon lexicon_;
};

struct Generated {
    int64_t messages = 0;
    int64_t text_bytes = 0;
};

// Writes the history: the store makes the file with its schema, then the messages go in through
// a connection of our own (the store's triggers keep the full-text index), laid out as the store
// lays out what it recorded: a chain of messages, each the chosen child of the one before, the
// last one the leaf. Each conversation is one transaction, in the order of time; the last ten
// messages of a conversation taken up again are a transaction of their own, written when their
// time comes (up to a year later), so message ids grow with time as they do when recording.
Result<Generated> generate(const fs::path& db_path, int conversations, Writer& writer) {
    {
        HistoryStore store(db_path);
        if (!store.ok()) return make_error("the store could not create " + db_path.string());
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return make_error("cannot open " + db_path.string());
    Generated out;
    auto outcome = [&]() -> Result<void> {
        ZARN_TRY(sql::exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
        sql::Statement conversation(db, "INSERT INTO conversations(id, title, created_at, updated_at) "
                                        "VALUES (?1, ?2, ?3, ?3)");
        sql::Statement message(db, "INSERT INTO messages(id, conversation_id, role, content, created_at, parent_id, "
                                   "chosen_child) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        sql::Statement choose(db, "UPDATE messages SET chosen_child = ?2 WHERE id = ?1");
        sql::Statement touch(db, "UPDATE conversations SET updated_at = ?2, message_count = message_count + ?3, "
                                 "leaf_id = ?4 WHERE id = ?1");
        if (!conversation || !message || !choose || !touch) return make_error(sqlite3_errmsg(db));
        std::mt19937& rng = writer.rng();
        constexpr int64_t kStart = 1700000000000, kHour = 3600000;
        constexpr int kTakenUpAgain = 10;
        int64_t last_id = 0;
        // Messages `first` to `first + count - 1` of a conversation, the first after `parent`.
        auto write_part = [&](const std::string& id, int64_t parent, int first, int count, int64_t at) -> Result<void> {
            ZARN_TRY(sql::exec(db, "BEGIN"));
            for (int m = first; m < first + count; ++m) {
                const std::string text = m % 2 ? writer.answer() : writer.question();
                if (m == 0) {
                    conversation.reset();
                    conversation.bind(1, id).bind(2, text.substr(0, 80)).bind(3, at);
                    if (conversation.step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db));
                }
                at += 10000 + static_cast<int64_t>(rng() % 300000);
                const int64_t row = ++last_id;
                message.reset();
                message.bind(1, row).bind(2, id).bind(3, std::string(m % 2 ? "assistant" : "user")).bind(4, text);
                message.bind(5, at).bind_id(6, parent).bind_id(7, m + 1 < first + count ? row + 1 : 0);
                if (message.step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db));
                out.text_bytes += static_cast<int64_t>(text.size());
                ++out.messages;
                parent = row;
            }
            if (first > 0) {
                choose.reset();
                if (choose.bind(1, last_id - count).bind(2, last_id - count + 1).step() != SQLITE_DONE)
                    return make_error(sqlite3_errmsg(db));
            }
            touch.reset();
            touch.bind(1, id).bind(2, at).bind(3, int64_t{count}).bind(4, last_id);
            if (touch.step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db));
            return sql::exec(db, "COMMIT");
        };
        // The conversations taken up again, by the time they are, with the leaf they continue.
        std::multimap<int64_t, std::pair<std::string, int64_t>> later;
        auto write_later = [&](int64_t until) -> Result<void> {
            while (!later.empty() && later.begin()->first < until) {
                const auto [at, what] = *later.begin();
                later.erase(later.begin());
                ZARN_TRY(write_part(what.first, what.second, kMessagesPerConversation - kTakenUpAgain, kTakenUpAgain, at));
            }
            return ok_result();
        };
        for (int c = 0; c < conversations; ++c) {
            const int64_t at = kStart + c * kHour;
            ZARN_TRY(write_later(at));
            const std::string id = "conv_" + std::to_string(at) + "_" + std::to_string(c);
            const bool taken_up_again = rng() % 10 == 0;
            ZARN_TRY(write_part(id, 0, 0, kMessagesPerConversation - (taken_up_again ? kTakenUpAgain : 0), at));
            if (taken_up_again)
                later.emplace(at + (24 + static_cast<int64_t>(rng() % 8760)) * kHour, std::pair{id, last_id});
            if ((c + 1) % 1000 == 0) {
                std::printf("  %d conversations written\n", c + 1);
                std::fflush(stdout);
            }
        }
        return write_later(std::numeric_limits<int64_t>::max());
    }();
    sqlite3_close(db);
    if (!outcome) return make_error(outcome.error());
    return out;
}

// Checkpoints the log into the file and answers the size of both, and the text the messages
// hold, as the file tells it.
Result<std::pair<int64_t, int64_t>> checkpointed_size(const fs::path& db_path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return make_error("cannot open " + db_path.string());
    int64_t text = -1;
    auto outcome = sql::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    {
        sql::Statement sum(db, "SELECT sum(length(CAST(content AS BLOB))) FROM messages");
        if (sum && sum.step() == SQLITE_ROW) text = sum.integer(0);
    }
    sqlite3_close(db);
    if (!outcome) return make_error(outcome.error());
    std::error_code ec;
    int64_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        const auto size = fs::file_size(db_path.string() + suffix, ec);
        if (!ec) bytes += static_cast<int64_t>(size);
    }
    return std::pair{bytes, text};
}

double percentile(std::vector<double> times, double p) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int conversations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 25;
    std::optional<TempDir> temporary;
    fs::path home;
    if (argc > 3) home = argv[3];
    else home = temporary.emplace().path();
    const fs::path db_path = home / ".zarn" / "history.db";

    Writer writer(7);
    const Lexicon& lexicon = writer.lexicon();
    if (!fs::exists(db_path)) {
        std::printf("generating %d conversations of %d messages in %s...\n", conversations, kMessagesPerConversation,
                    db_path.c_str());
        const auto t0 = Clock::now();
        auto generated = generate(db_path, conversations, writer);
        if (!generated) {
            std::fprintf(stderr, "generating the history failed: %s\n", generated.error().c_str());
            return 1;
        }
        std::printf("generated %lld messages, %.0f MB of text, in %.0f s\n", static_cast<long long>(generated->messages),
                    static_cast<double>(generated->text_bytes) / 1e6, ms_since(t0) / 1000);
    } else {
        std::printf("measuring the history already in %s\n", db_path.c_str());
    }

    // A rare word (the last of the lexicon), two topic words, a prefix, very common words, the
    // next page of a very common word, and a word no message holds.
    struct Query {
        std::string label;
        std::string text;
        bool next_page = false;
    };
    const std::vector<Query> queries = {
        {"rare word", lexicon.at_rank(lexicon.size() - 1)},
        {"two topic words", "kernel socket"},
        {"a prefix", "deplo"},
        {"a very common word", "the"},
        {"common word and topic", "the invoice"},
        {"next page of \"the\"", "the", true},
        {"matches nothing", "zqxjvvk"},
    };

    DeskProcess desk(headless_desk_env(home));
    auto list = [&](const std::string& query, std::optional<int64_t> before) {
        json args = {{"query", query}, {"limit", 50}};
        if (before) args["before"] = *before;
        return desk.invoke("history_list", args).body;
    };
    // The first call opens the history (and migrates an older one): timed on its own.
    auto t0 = Clock::now();
    const json opened = list("", std::nullopt);
    const double open_ms = ms_since(t0);
    if (opened["ok"] != true) {
        std::fprintf(stderr, "history_list failed: %s\n", opened.dump().c_str());
        return 1;
    }
    std::map<std::string, std::vector<double>> by_query;
    std::map<std::string, size_t> found;
    std::vector<double> all;
    for (int round = 0; round < rounds; ++round)
        for (const auto& q : queries) {
            std::optional<int64_t> before;
            if (q.next_page) {
                const json first = list(q.text, std::nullopt);
                if (first["ok"] == true && !first["result"]["conversations"].empty())
                    before = first["result"]["conversations"].back()["updatedAt"].get<int64_t>();
            }
            t0 = Clock::now();
            const json r = list(q.text, before);
            const double ms = ms_since(t0);
            if (r["ok"] != true) {
                std::fprintf(stderr, "history_list {query: %s} failed: %s\n", q.text.c_str(), r.dump().c_str());
                return 1;
            }
            by_query[q.label].push_back(ms);
            found[q.label] = r["result"]["conversations"].size();
            all.push_back(ms);
        }
    desk.stop();

    auto size = checkpointed_size(db_path);
    if (!size) {
        std::fprintf(stderr, "measuring the file failed: %s\n", size.error().c_str());
        return 1;
    }
    std::printf("\nfirst history_list (opens the history)  %8.0f ms\n", open_ms);
    for (const auto& q : queries)
        std::printf("  %-24s %-16s found %3zu   median %7.1f ms   p95 %7.1f ms\n", q.label.c_str(),
                    ("\"" + q.text + "\"").c_str(), found[q.label], percentile(by_query[q.label], 0.5),
                    percentile(by_query[q.label], 0.95));
    std::printf("history_list {query}, all %zu calls   median %7.1f ms   p95 %7.1f ms (goal: p95 at most 50 ms)\n",
                all.size(), percentile(all, 0.5), percentile(all, 0.95));
    std::printf("database with its log      %8.0f MB for %.0f MB of text: %.2fx (goal: at most 1.5x)\n",
                static_cast<double>(size->first) / 1e6, static_cast<double>(size->second) / 1e6,
                static_cast<double>(size->first) / static_cast<double>(size->second));
    return 0;
}
