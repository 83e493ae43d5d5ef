// History search over a history large enough for each of its ways to find matches: a word most
// messages hold (checked on the text), words the index is asked for, the order of a word's
// tokens, a conversation taken up again long after it began, and a search whose checks run long
// and starts again asking the index. Whichever way runs, the answer is the conversations that
// match, last updated first, and paging with `before` walks the same list.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <set>

#include "history/history_store.h"
#include "support/test_home.h"

using namespace zarn;
using namespace zarn::test;

namespace {

std::filesystem::path db_path(const TempDir& home) { return home.path() / ".zarn" / "history.db"; }

// Starts a conversation at `at` with one message per text, a second apart.
std::string conversation(HistoryStore& store, const std::string& title, int64_t at,
                         const std::vector<std::string>& texts) {
    const std::string id = *store.start(title, at);
    for (const auto& text : texts) {
        HistoryMessage m;
        m.role = "user";
        m.content = text;
        m.created_at = ++at;
        EXPECT_TRUE(store.append(id, m));
    }
    return id;
}

std::vector<std::string> titles(const Result<std::vector<ConversationSummary>>& list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& c : *list) out.push_back(c.title);
    else
        out.push_back("error: " + list.error());
    return out;
}

// Every conversation a search finds, asked for `page` at a time, each page before the last one.
std::vector<std::string> paged(HistoryStore& store, const std::string& query, size_t page) {
    std::vector<std::string> out;
    std::optional<int64_t> before;
    for (;;) {
        auto found = store.list(query, page, before);
        if (!found) return {"error: " + found.error()};
        for (const auto& c : *found) out.push_back(c.title);
        if (found->size() < page) return out;
        // A page that does not move on would be asked for again and again.
        if (before && found->back().updated_at >= *before) return {"error: a page did not move on"};
        before = found->back().updated_at;
    }
}

}  // namespace

TEST(HistorySearch, EveryWayGivesTheSameOrderAndPaging) {
    TempDir home;
    HistoryStore store(db_path(home));
    // Two conversations taken up again long after they began. The first mentions a zebracorn in
    // its first message, four conversations that mention one stand between its two messages,
    // and it ends up the newest of all; the second is long, mentions no lighthouse, and ends up
    // between c28 and c29.
    const std::string old = conversation(store, "old notes", 1000, {"the zebracorn in my notes"});
    std::vector<std::string> long_ago_texts;
    for (int n = 0; n < 12; ++n) long_ago_texts.push_back("the start " + std::to_string(n));
    const std::string long_ago = conversation(store, "long ago", 2000, long_ago_texts);
    for (int n = 0; n < 40; ++n) {
        std::string answer = "the answer " + std::to_string(n);
        if (n % 4 == 0) answer += " about the kernel";
        if (n % 5 == 0) answer += " so open a.txt now";
        if (n % 8 == 0) answer += " by the lighthouse";
        if (n % 10 == 1) answer += " with a big txt file";
        if (n % 10 == 0) answer += " and a zebracorn";
        conversation(store, "c" + std::to_string(n), 10000 + n * 10, {"the question " + std::to_string(n), answer});
        if (n != 28) continue;
        HistoryMessage later;
        later.role = "user";
        later.content = "the last word";
        later.created_at = 10000 + n * 10 + 5;
        ASSERT_TRUE(store.append(long_ago, later));
    }
    HistoryMessage last;
    last.role = "user";
    last.content = "the last word";
    last.created_at = 50000;
    ASSERT_TRUE(store.append(old, last));

    // Every conversation, last updated first; the conversations c0 to c39 chosen by number, and
    // the two others by title.
    std::vector<std::string> order = {"old notes"};
    for (int n = 39; n >= 0; --n) {
        order.push_back("c" + std::to_string(n));
        if (n == 29) order.push_back("long ago");
    }
    auto pick = [&](const std::function<bool(int)>& chosen, const std::set<std::string>& others = {}) {
        std::vector<std::string> out;
        for (const auto& title : order)
            if (title[0] == 'c' ? chosen(std::stoi(title.substr(1))) : others.count(title) > 0) out.push_back(title);
        return out;
    };
    auto none = [](int) { return false; };
    struct Case {
        std::string query;
        std::vector<std::string> found;
    } cases[] = {
        {"the", order},  // in every message
        {"THE", order},
        {"kernel", pick([](int n) { return n % 4 == 0; })},      // asked of the index
        {"the kern", pick([](int n) { return n % 4 == 0; })},    // both ways at once
        {"a.txt", pick([](int n) { return n % 5 == 0; })},       // "a big txt" is not
        {"txt.a", {}},
        {"zebracorn", pick([](int n) { return n % 10 == 0; }, {"old notes"})},  // in its first message
        {"lighthouse", pick([](int n) { return n % 8 == 0; })},  // "long ago" reads every match
        {"zebracorn the kernel", pick([](int n) { return n % 20 == 0; })},
        {"question 3", pick([](int n) { return n == 3 || n >= 30; })},
        {"start 1", pick(none, {"long ago"})},
        {"nowhere", {}},
        {"...", {}},  // no word the index knows
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(store.list(c.query, 100, std::nullopt)), c.found) << c.query;
        for (size_t page : {1, 3}) EXPECT_EQ(paged(store, c.query, page), c.found) << c.query << " by " << page;
    }
}

// Two words nearly every message holds, held together by one message only: checking every
// message on its text runs long, and the search asks the index for both words instead.
TEST(HistorySearch, CommonWordsRarelyTogetherAreAskedOfTheIndex) {
    TempDir home;
    HistoryStore store(db_path(home));
    conversation(store, "both", 1000, {"alpha and beta together"});
    for (int n = 0; n < 1100; ++n)
        conversation(store, "c" + std::to_string(n), 2000 + n * 10, {"alpha " + std::to_string(n), "beta " + std::to_string(n)});
    EXPECT_EQ(titles(store.list("alpha beta", 50, std::nullopt)), std::vector<std::string>{"both"});
    EXPECT_EQ(titles(store.list("alpha", 2, std::nullopt)), (std::vector<std::string>{"c1099", "c1098"}));
}

// A history written before the index dropped positions is upgraded with its search as it was,
// goes on recording into the rebuilt index, and is compacted into the pages a new file has.
TEST(HistorySearch, AnUpgradedHistoryIsSearchedAndCompacted) {
    TempDir home;
    std::filesystem::create_directories(db_path(home).parent_path());
    std::filesystem::copy_file(std::filesystem::path(ZARN_SOURCE_DIR) / "tests/fixtures/history-v3.db", db_path(home));
    {
        HistoryStore store(db_path(home));
        ASSERT_TRUE(store.ok()) << store.status().reason;
        struct Case {
            std::string query;
            std::vector<std::string> found;
        } cases[] = {
            {"notes.txt", {"Read my notes"}},
            {"txt.notes", {}},
            {"bread chee", {"Plan a picnic"}},
            {"harbour", {"What is in this photo?"}},
        };
        for (const auto& c : cases) EXPECT_EQ(titles(store.list(c.query, 10, std::nullopt)), c.found) << c.query;
        const std::string picnic = store.list("bread", 1, std::nullopt)->front().id;
        HistoryMessage m;
        m.role = "user";
        m.content = "And a kite for the harbour?";
        ASSERT_TRUE(store.append(picnic, m));
        EXPECT_EQ(titles(store.list("harbour", 10, std::nullopt)),
                  (std::vector<std::string>{"Plan a picnic", "What is in this photo?"}));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &db), SQLITE_OK);
    auto pragma = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
    EXPECT_EQ(pragma("PRAGMA page_size"), "8192");
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA freelist_count"), "0");
    sqlite3_close(db);
}
