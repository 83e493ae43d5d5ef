// The conversation history through the real binary: searches beside a run, a locked and a
// read-only database, and what the page is told about them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

constexpr const char* kMessages = "/v1/messages";

struct HistoryFixture {
    TempDir home, work;
    FakeServer provider;
    std::unique_ptr<DeskProcess> desk;
    std::unique_ptr<EventReader> events;

    std::filesystem::path db() const { return home.path() / ".zarn" / "history.db"; }

    void launch() {
        desk = std::make_unique<DeskProcess>(headless_desk_env(home.path(), provider.url()),
                                             std::vector<std::string>{}, work.path());
        events = std::make_unique<EventReader>(desk->port(), desk->token());
    }

    // A whole run answering `answer`; true once it is done.
    bool run(const std::string& message, const std::string& answer) {
        provider.script(kMessages, sse_answer(SseFormat::Anthropic, {answer}));
        const size_t before = done_count();
        auto r = desk->invoke("agent_start", {{"message", message}, {"provider", "anthropic"}, {"model", ""}});
        if (r.body != json{{"ok", true}, {"result", nullptr}}) return false;
        return events->wait_count([](const std::string& name, const json& e) {
            return name == "agent:event" && e["type"] == "done";
        }, before + 1);
    }

    size_t done_count() const {
        const auto all = events->events();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& e) {
            return e.first == "agent:event" && e.second["type"] == "done";
        }));
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(db().parent_path()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file with one conversation, recorded by the binary itself, then closed.
void record_one(HistoryFixture& f) {
    f.launch();
    ASSERT_TRUE(f.run("first question", "First answer."));
    ASSERT_EQ(f.desk->stop(), 0);
    f.desk.reset();
    f.events.reset();
}

}  // namespace

// The search that once held every run for seconds (a 2.3 MB query) is refused at once with a
// clear sentence, while a run beside it streams and is recorded; a NUL, a `before` beyond 2^63
// and an unknown id all get plain answers.
TEST(HistoryEndToEnd, OversizedSearchesAreRefusedAndRunsGoOn) {
    HistoryFixture f;
    f.launch();
    InvokeResult huge;
    std::thread search([&] { huge = f.desk->invoke("history_list", {{"query", std::string(2300000, 'a') + " b"}}); });
    const bool ran = f.run("recorded beside a search", "Recorded.");
    search.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(huge.body, (json{{"ok", false}, {"error", "The search is too long: at most 512 characters."}}));

    EXPECT_EQ(f.desk->invoke("history_list", {{"query", std::string("recorded\0beside", 15)}}).body,
              (json{{"ok", false}, {"error", "The search cannot contain a NUL character."}}));
    const json found = f.desk->invoke("history_list", {{"query", "recorded"}, {"before", 1e19}}).body;
    ASSERT_EQ(found["result"]["conversations"].size(), 1u) << found;
    EXPECT_EQ(found["result"]["conversations"][0]["title"], "recorded beside a search");
    EXPECT_EQ(f.desk->invoke("history_delete", {{"id", "conv_0_none"}}).body,
              (json{{"ok", false}, {"error", "No conversation with id conv_0_none"}}));
}

// Another program holds the database locked: after the busy wait the history is off for this run
// and says why, runs still work, and the file is neither renamed nor changed.
TEST(HistoryEndToEnd, ALockedDatabaseIsLeftAloneAndReported) {
    HistoryFixture f;
    record_one(f);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM conversations;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto files = f.files();
    f.launch();
    const json unavailable = {{"state", "unavailable"},
                              {"reason", "another program kept the history database locked (database is locked)"}};
    EXPECT_EQ(f.desk->invoke("history_status").body["result"], unavailable);
    EXPECT_TRUE(f.events->wait_for([&](const std::string& name, const json& e) {
        return name == "history:status" && e == unavailable;
    }));
    EXPECT_TRUE(f.run("while locked", "Still answering."));
    EXPECT_EQ(f.files(), files);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    f.desk->stop();
    f.launch();
    const json listed = f.desk->invoke("history_list", json::object()).body;
    ASSERT_EQ(listed["result"]["conversations"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["conversations"][0]["title"], "first question");
}

// A database SQLite may only read: the page is told when the run starts recording, with the
// reason, and the history still lists what it holds.
TEST(HistoryEndToEnd, AReadOnlyDatabaseIsReported) {
    HistoryFixture f;
    record_one(f);
    {
        // The last connection to close writes the log back into the file, so the header below
        // is the one SQLite reads.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(f.db().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // Header byte 18 is the file format's write version: above 2, SQLite only reads the file.
        std::fstream header(f.db(), std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(18);
        header.put('\x03');
    }
    f.launch();
    ASSERT_TRUE(f.run("not recorded", "Answered anyway."));
    const json read_only = {{"state", "notRecording"}, {"reason", "the history database is read-only"}};
    EXPECT_TRUE(f.events->wait_for([&](const std::string& name, const json& e) {
        return name == "history:status" && e == read_only;
    }));
    EXPECT_EQ(f.desk->invoke("history_status").body["result"], read_only);
    const json listed = f.desk->invoke("history_list", json::object()).body;
    ASSERT_EQ(listed["result"]["conversations"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["conversations"][0]["title"], "first question");
}
