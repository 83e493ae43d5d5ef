// The conversation history: recording runs as their events pass, reading them back after a
// restart, full-text search, deletion, migration from older schemas, unreadable files, and a
// writer killed mid-recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "history/history_commands.h"
#include "history/history_recorder.h"
#include "history/history_store.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

std::filesystem::path db_path(const TempDir& home) { return home.path() / ".zarn" / "history.db"; }

// Feeds the events of a run with one tool call, as the agent loop emits them.
std::string record_run(const std::shared_ptr<HistoryStore>& store, const std::string& message,
                       const std::string& conversation = "") {
    RunRecorder recorder(store, conversation, message);
    recorder.on_event("emotion", {{"emotion", "thinking"}});
    recorder.on_event("stream_chunk", {{"text", "Let me "}});
    recorder.on_event("stream_chunk", {{"text", "look. "}});
    recorder.on_event("tool_call", {{"name", "read_file"}, {"args", {{"path", "a.txt"}}}, {"status", "running"}});
    recorder.on_event("tool_result", {{"name", "read_file"}, {"args", {{"path", "a.txt"}}}, {"success", true},
                                      {"output", "File: a.txt"}, {"durationMs", 7}});
    recorder.on_event("stream_chunk", {{"text", "It holds a café menu."}});
    recorder.on_event("done", json::object());
    return recorder.conversation_id();
}

std::vector<std::string> titles(const Result<std::vector<ConversationSummary>>& list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& c : *list) out.push_back(c.title);
    return out;
}

}  // namespace

TEST(History, RecordsARunAndReadsItBackAfterARestart) {
    TempDir home;
    std::string id;
    {
        auto store = std::make_shared<HistoryStore>(db_path(home));
        ASSERT_TRUE(store->ok());
        id = record_run(store, "What is in a.txt?\nPlease check.");
        ASSERT_FALSE(id.empty());
        // A second message continues the same conversation.
        EXPECT_EQ(record_run(store, "And again?", id), id);
    }
    HistoryStore again(db_path(home));
    auto got = again.get(id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first.title, "What is in a.txt? Please check.");
    EXPECT_EQ(got->first.message_count, 8);
    const auto& m = got->second;
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[0].role, "user");
    EXPECT_EQ(m[1].role, "assistant");
    EXPECT_EQ(m[1].content, "Let me look.");
    EXPECT_EQ(m[2].role, "tool");
    EXPECT_EQ(m[2].tool_name, "read_file");
    EXPECT_EQ(m[2].tool_args, (json{{"path", "a.txt"}}));
    EXPECT_EQ(m[2].content, "File: a.txt");
    EXPECT_EQ(m[2].duration_ms, 7);
    EXPECT_EQ(m[3].content, "It holds a café menu.");
    EXPECT_EQ(m[4].content, "And again?");

    const std::string markdown = conversation_markdown(got->first, got->second);
    EXPECT_NE(markdown.find("## You\n\nWhat is in a.txt?"), std::string::npos);
    EXPECT_NE(markdown.find("### Tool: read_file"), std::string::npos);
    EXPECT_NE(markdown.find("\"path\": \"a.txt\""), std::string::npos);
}

TEST(History, SearchListDeleteAndClear) {
    TempDir home;
    auto store = std::make_shared<HistoryStore>(db_path(home));
    // Three conversations a minute apart, each a question and an answer that mentions a café.
    int64_t at = 1000000;
    for (const std::string title : {"First about tea", "Привет, мир", "Menus and prices"}) {
        const std::string id = *store->start(title, at);
        for (const auto& [role, text] : {std::pair<std::string, std::string>{"user", title}, {"assistant", "A café nearby."}}) {
            HistoryMessage m;
            m.role = role;
            m.content = text;
            m.created_at = at += 60000;
            ASSERT_TRUE(store->append(id, m));
        }
    }
    struct Case {
        std::string query;
        std::vector<std::string> found;
    } cases[] = {
        {"", {"Menus and prices", "Привет, мир", "First about tea"}},
        {"tea", {"First about tea"}},
        {"TEA", {"First about tea"}},
        {"men", {"Menus and prices"}},    // a prefix
        {"cafe", {"Menus and prices", "Привет, мир", "First about tea"}},  // every answer mentions a café
        {"прив", {"Привет, мир"}},
        {"\"unbalanced", {}},
        {"tea menus", {}},                 // both words in one message: none
        {"NOT OR AND", {}},                // query syntax is never read as syntax
    };
    for (const auto& c : cases) EXPECT_EQ(titles(store->list(c.query, 50, std::nullopt)), c.found) << c.query;
    auto all = store->list("", 50, std::nullopt);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(titles(store->list("", 1, std::nullopt)), std::vector<std::string>{"Menus and prices"});
    EXPECT_EQ(titles(store->list("", 50, (*all)[0].updated_at)).size(), 2u);

    ASSERT_TRUE(store->remove((*all)[0].id));
    EXPECT_EQ(titles(store->list("men", 50, std::nullopt)), std::vector<std::string>{});
    EXPECT_FALSE(store->get((*all)[0].id));
    ASSERT_TRUE(store->clear());
    EXPECT_EQ(titles(store->list("", 50, std::nullopt)), std::vector<std::string>{});
}

// An empty file, and a database of the first schema with its conversations, both open and end
// up on the current schema with nothing lost.
TEST(History, MigratesEmptyAndOlderDatabases) {
    TempDir empty_home;
    std::filesystem::create_directories(db_path(empty_home).parent_path());
    std::ofstream(db_path(empty_home)).close();
    EXPECT_TRUE(HistoryStore(db_path(empty_home)).ok());

    TempDir home;
    std::filesystem::create_directories(db_path(home).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &db), SQLITE_OK);
    const char* v1 =
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,"
        "  updated_at INTEGER NOT NULL, message_count INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX conversations_by_update ON conversations(updated_at);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id)"
        "  ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "CREATE INDEX messages_by_conversation ON messages(conversation_id, id);"
        "INSERT INTO conversations VALUES ('old', 'An old chat', 1, 2, 1);"
        "INSERT INTO messages(conversation_id, role, content, created_at) VALUES ('old', 'user', 'remember the lighthouse', 1);"
        "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    HistoryStore store(db_path(home));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(titles(store.list("lighthouse", 10, std::nullopt)), std::vector<std::string>{"An old chat"});
    auto old = store.get("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->second.at(0).content, "remember the lighthouse");
}

// A file that is not a database (or one from a newer version) is kept aside, and a fresh
// history starts; the application never fails because of it.
TEST(History, AnUnreadableDatabaseIsMovedAside) {
    for (const std::string& content : {std::string("this is not a database at all, just text"),
                                       std::string("SQLite format 3") + std::string(200, '\x07')}) {
        TempDir home;
        std::filesystem::create_directories(db_path(home).parent_path());
        std::ofstream(db_path(home), std::ios::binary) << content;
        testing::internal::CaptureStderr();
        auto store = std::make_shared<HistoryStore>(db_path(home));
        const bool opened = store->ok();  // the first use opens the file
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened);
        EXPECT_NE(log.find("the conversation history could not be opened; kept it as "), std::string::npos) << log;
        size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(db_path(home).parent_path()))
            if (entry.path().filename().string().rfind("history.db.unreadable-", 0) == 0) {
                ++aside;
                std::ifstream in(entry.path(), std::ios::binary);
                EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
            }
        EXPECT_EQ(aside, 1u);
        EXPECT_FALSE(record_run(store, "works again").empty());
    }
}

// kill -9 while recording leaves a readable database holding every message whose write had
// finished.
TEST(History, KillNineWhileRecordingKeepsEverythingWritten) {
    TempDir home;
    std::string id;
    {
        auto store = std::make_shared<HistoryStore>(db_path(home));
        id = *store->start("soak", 1);
    }
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(acks[0]);
        HistoryStore store(db_path(home));
        for (int i = 0;; ++i) {
            HistoryMessage m;
            m.role = "assistant";
            m.content = "message " + std::to_string(i) + std::string(500, 'x');
            if (!store.append(id, m)) _exit(1);
            if (write(acks[1], &i, sizeof i) != sizeof i) _exit(1);
        }
    }
    close(acks[1]);
    int last = -1, value;
    while (last < 200 && read(acks[0], &value, sizeof value) == sizeof value) last = value;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    while (read(acks[0], &value, sizeof value) == sizeof value) last = value;
    close(acks[0]);
    HistoryStore after(db_path(home));
    ASSERT_TRUE(after.ok());
    auto got = after.get(id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GE(static_cast<int>(got->second.size()), last + 1);
}

TEST(History, DownloadFolder) {
    TempDir home;
    ConfigContext ctx;
    ctx.home = home.path();
    std::map<std::string, std::string> env;
    ctx.getenv = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(download_dir(ctx), home.path() / "Downloads");
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    EXPECT_EQ(download_dir(ctx), home.path() / "Telechargements");
    env["XDG_DOWNLOAD_DIR"] = "/tmp/elsewhere";
    EXPECT_EQ(download_dir(ctx), "/tmp/elsewhere");
}
