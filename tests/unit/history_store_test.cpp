// The conversation history: recording runs as their events pass, reading them back after a
// restart, full-text search and its limits, searches beside recording, deletion, conversations as
// trees, migration from older schemas (a file of the previous version among them), damaged,
// locked, read-only and newer files, and a writer killed mid-recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include "history/history_commands.h"
#include "history/history_recorder.h"
#include "history/history_store.h"
#include "support/eventually.h"
#include "support/test_app.h"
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

// A one-way gate between threads: wait() returns once open() was called, or false after a
// generous deadline, so a test that goes wrong fails instead of hanging.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A history holding `count` conversations whose messages all mention tea, so a search for it
// has plenty of rows to go through.
void fill(HistoryStore& store, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string id = *store.start("tea " + std::to_string(i), 1000 + i);
        HistoryMessage m;
        m.role = "user";
        m.content = "green tea number " + std::to_string(i);
        m.created_at = 1000 + i;
        ASSERT_TRUE(store.append(id, m));
    }
}

// How many messages the file holds for a conversation, read through a connection of its own.
int64_t messages_on_disk(const std::filesystem::path& db, const std::string& id) {
    sqlite3* raw = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM messages WHERE conversation_id = ?1", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(raw);
    return count;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The contents of the branch a conversation shows, root first.
std::vector<std::string> shown(HistoryStore& store, const std::string& id) {
    std::vector<std::string> out;
    auto got = store.get(id);
    if (!got) return {"error: " + got.error()};
    for (const auto& m : branch_to(got->second, got->first.leaf_id)) out.push_back(m.content);
    return out;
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

// A file that is not a database is kept aside, and a fresh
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
        EXPECT_NE(log.find("the conversation history could not be opened ("), std::string::npos) << log;
        EXPECT_NE(log.find("); kept it as "), std::string::npos) << log;
        size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(db_path(home).parent_path()))
            if (entry.path().filename().string().rfind("history.db.unreadable-", 0) == 0) {
                ++aside;
                std::ifstream in(entry.path(), std::ios::binary);
                EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
            }
        EXPECT_EQ(aside, 1u);
        EXPECT_FALSE(record_run(store, "works again").empty());
        EXPECT_EQ(store->status(), HistoryStatus{});
    }
}

// A database that is only locked may be perfectly sound: it is never moved aside. The history is unavailable for this run, says why, and everything in the
// file is still there once the lock is gone.
TEST(History, ALockedDatabaseIsLeftAsItIs) {
    struct Case {
        std::string name;
        const char* setup;         // run on a connection of the test's own, which stays open
        std::string reason;        // part of the status's reason
    } cases[] = {
        {"locked", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM conversations;",
         "another program kept the history database locked (database is locked)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::string id;
        {
            HistoryStore first(db_path(home));
            id = *first.start("keep me", 1);
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, c.setup, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        const auto files_before = file_names(db_path(home).parent_path());

        std::vector<HistoryStatus> announced;
        HistoryStoreOptions options;
        // The lock is held for the whole test, so a short wait for it is enough.
        options.busy_timeout_ms = 100;
        options.on_status = [&](const HistoryStatus& s) { announced.push_back(s); };
        HistoryStore store(db_path(home), options);
        EXPECT_FALSE(store.ok());
        const HistoryStatus expected{HistoryState::Unavailable, c.reason};
        EXPECT_EQ(store.status(), expected) << store.status().reason;
        EXPECT_EQ(announced, std::vector<HistoryStatus>{expected});
        auto listed = store.list("", 10, std::nullopt);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "The conversation history is not available: " + c.reason);
        EXPECT_TRUE(record_run(std::make_shared<HistoryStore>(db_path(home), options), "lost").empty());
        EXPECT_EQ(file_names(db_path(home).parent_path()), files_before);

        sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
        const std::string current = "PRAGMA user_version=" + std::to_string(HistoryStore::kSchemaVersion) + ";";
        ASSERT_EQ(sqlite3_exec(other, current.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        HistoryStore later(db_path(home));
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(titles(later.list("", 10, std::nullopt)), std::vector<std::string>{"keep me"});
    }
}

// A database SQLite opens read-only is still listed, and the status says from the start that
// nothing new is recorded; a record that fails later (here a trigger stands in for a full or
// failing disk) is reported with its reason, and the next one that works clears it.
TEST(History, FailingRecordsAreReported) {
    TempDir home;
    {
        HistoryStore first(db_path(home));
        ASSERT_TRUE(first.start("an old chat", 1));
    }
    {
        // Header byte 18 is the file format's write version: above 2, SQLite only reads the file.
        std::fstream header(db_path(home), std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(18);
        header.put('\x03');
    }
    {
        std::vector<HistoryStatus> announced;
        HistoryStoreOptions options;
        options.on_status = [&](const HistoryStatus& s) { announced.push_back(s); };
        auto store = std::make_shared<HistoryStore>(db_path(home), options);
        const HistoryStatus read_only{HistoryState::NotRecording, "the history database is read-only"};
        EXPECT_EQ(store->status(), read_only);
        EXPECT_EQ(titles(store->list("", 10, std::nullopt)), std::vector<std::string>{"an old chat"});
        EXPECT_TRUE(record_run(store, "not kept").empty());
        EXPECT_EQ(announced, std::vector<HistoryStatus>{read_only});
        EXPECT_EQ(store->status(), read_only);
    }

    TempDir fresh;
    std::vector<HistoryStatus> announced;
    HistoryStoreOptions options;
    options.on_status = [&](const HistoryStatus& s) { announced.push_back(s); };
    auto store = std::make_shared<HistoryStore>(db_path(fresh), options);
    ASSERT_TRUE(store->ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(fresh).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN "
                           "SELECT RAISE(ABORT, 'database or disk is full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string id = record_run(store, "hello");
    ASSERT_FALSE(id.empty());
    const HistoryStatus failing{HistoryState::NotRecording, "database or disk is full"};
    EXPECT_EQ(store->status(), failing);
    EXPECT_EQ(announced, std::vector<HistoryStatus>{failing});  // announced once, not per message
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    record_run(store, "again", id);
    EXPECT_EQ(store->status(), HistoryStatus{});
    EXPECT_EQ(announced, (std::vector<HistoryStatus>{failing, HistoryStatus{}}));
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

// A search never holds the lock recording needs: while one is held open in the middle of its
// work, a whole run is recorded and lands in the file.
TEST(History, RecordingGoesOnWhileASearchRuns) {
    TempDir home;
    auto store = std::make_shared<HistoryStore>(db_path(home));
    fill(*store, 50);
    Gate searching, release;
    store->set_search_hook([&](HistoryStore::SearchStep step) {
        if (step != HistoryStore::SearchStep::Running || searching.is_open()) return;
        searching.open();
        release.wait();
    });
    Result<std::vector<ConversationSummary>> found = make_error("not run");
    std::thread search([&] { found = store->list("tea", 100, std::nullopt); });
    ASSERT_TRUE(searching.wait());

    std::string id;
    Gate recorded;
    std::thread run([&] {
        id = record_run(store, "recorded beside a search");
        recorded.open();
    });
    const bool landed = eventually([&] { return recorded.is_open(); }, std::chrono::seconds(20));
    const bool search_still_open = !release.is_open();
    release.open();
    run.join();
    search.join();
    ASSERT_TRUE(landed) << "the run waited for the search";
    EXPECT_TRUE(search_still_open);
    EXPECT_EQ(messages_on_disk(db_path(home), id), 4);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), 50u);
}

// Typing a search asks again at every key: a newer search stops an older one still running,
// which answers that it was replaced; listings without a query are never stopped.
TEST(History, ANewerSearchStopsAnOlderOne) {
    TempDir home;
    auto store = std::make_shared<HistoryStore>(db_path(home));
    fill(*store, 50);
    Gate older_running, newer_asked;
    std::thread::id older_thread;
    std::atomic<int> asked{0};
    store->set_search_hook([&](HistoryStore::SearchStep step) {
        if (step == HistoryStore::SearchStep::Asked) {
            if (++asked == 2) newer_asked.open();
        } else if (std::this_thread::get_id() == older_thread && !older_running.is_open()) {
            older_running.open();
            newer_asked.wait();
        }
    });
    Result<std::vector<ConversationSummary>> older = make_error("not run"), newer = make_error("not run");
    // The thread names itself before its search, so the hook never sees it unnamed.
    std::thread first([&] {
        older_thread = std::this_thread::get_id();
        older = store->list("tea", 100, std::nullopt);
    });
    ASSERT_TRUE(older_running.wait());
    std::thread second([&] { newer = store->list("green 4", 100, std::nullopt); });
    second.join();
    first.join();
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "The search was replaced by a newer one.");
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(titles(newer).size(), 11u);  // 4 and 40 to 49
    EXPECT_EQ(asked.load(), 2);            // plain listings are not searches
    EXPECT_EQ(store->list("", 100, std::nullopt)->size(), 50u);
}

// Searches have limits, and a NUL gets a sentence instead of a parser's message.
TEST(History, SearchLimits) {
    TempDir home;
    HistoryStore store(db_path(home));
    fill(store, 3);
    auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    auto words = [&](size_t n) { return repeat("tea ", n); };
    struct Case {
        std::string query;
        std::string error;  // empty: the search runs
    } cases[] = {
        {std::string(512, 't'), ""},
        {repeat("\xc3\xa9", 512), ""},  // characters, not bytes
        {std::string(513, 't'), "The search is too long: at most 512 characters."},
        {repeat("\xc3\xa9", 513), "The search is too long: at most 512 characters."},
        {std::string(10 << 20, 't'), "The search is too long: at most 512 characters."},
        {words(32), ""},
        {words(33), "The search has too many words: at most 32."},
        {std::string("tea\0cup", 7), "The search cannot contain a NUL character."},
    };
    for (const auto& c : cases) {
        auto found = store.list(c.query, 10, std::nullopt);
        if (c.error.empty()) EXPECT_TRUE(found) << found.error();
        else EXPECT_EQ(found ? "" : found.error(), c.error) << c.query.size();
    }
    EXPECT_EQ(titles(store.list(words(32), 10, std::nullopt)).size(), 3u);
}

// Titles show what was typed, never characters that hide text or turn it around.
TEST(History, TitlesAreCleaned) {
    TempDir home;
    HistoryStore store(db_path(home));
    struct Case {
        std::string first_message, title;
    } cases[] = {
        {"line one\nline two\tend", "line one line two end"},
        {"bell\x07 esc\x1b[31m del\x7f c1\xc2\x85.", "bell esc[31m del c1."},
        {"invoice \u202Egnp.exe\u202C done", "invoice gnp.exe done"},
        {"\u2066iso\u2069 \u200Emark\u200F \u061C", "iso mark "},
        {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF!", "zerowidth!"},
        {std::string(100, '\x01') + "visible", "visible"},
        {"caf\xc3\xa9 \xf0\x9f\x8d\xb5 \xff", "caf\xc3\xa9 \xf0\x9f\x8d\xb5 \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        const std::string id = *store.start(c.first_message, 1);
        EXPECT_EQ(store.get(id)->first.title, c.title) << c.first_message;
    }
    EXPECT_EQ(store.get(*store.start(std::string(200, 'x'), 1))->first.title, std::string(80, 'x'));

    // A title recorded before titles were cleaned is cleaned when it is read.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES ('old', 'a\u202Eb', 1, 1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_EQ(store.get("old")->first.title, "ab");
    EXPECT_EQ(titles(store.list("", 1, std::nullopt)), std::vector<std::string>{"ab"});
}

// The commands: a `before` beyond what an integer holds means "no bound", not "nothing", and
// deleting a conversation that is not there says so.
TEST(History, CommandsClampTimesAndRefuseUnknownIds) {
    TempDir home;
    auto app = make_test_app(home.path());
    const std::string id = *app->history->start("only one", 5000);
    CommandTable table;
    register_history_commands(table);
    const Bus bus = inline_bus(table, app);
    auto call = [&](const std::string& name, const json& args) { return invoke(bus, name, json{{"args", args}}); };
    auto count = [&](const json& before) {
        const CommandAnswer answer = call("history_list", {{"before", before}});
        return answer.status == CommandAnswer::Status::Result ? answer.value["conversations"].size() : size_t(999);
    };
    EXPECT_EQ(count(1e19), 1u);
    EXPECT_EQ(count(9223372036854775808.0), 1u);
    EXPECT_EQ(count(1.7e308), 1u);
    EXPECT_EQ(count(-1e19), 0u);
    EXPECT_EQ(count(5001), 1u);
    EXPECT_EQ(count(5000), 0u);

    const CommandAnswer unknown = call("history_delete", {{"id", "conv_nope"}});
    EXPECT_EQ(unknown.status, CommandAnswer::Status::Error);
    EXPECT_EQ(unknown.value, "No conversation with id conv_nope");
    EXPECT_EQ(call("history_delete", {{"id", id}}).value, (json{{"success", true}}));
    EXPECT_EQ(call("history_delete", {{"id", id}}).status, CommandAnswer::Status::Error);
    EXPECT_EQ(call("history_status", nullptr).value, (json{{"state", "ok"}, {"reason", ""}}));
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

// The tree: edits add siblings, answers go under the message they answer, and the leaf moves to
// the newest descendant along the children chosen last. Each step names the branch it shows.
TEST(History, ConversationsAreTrees) {
    TempDir home;
    HistoryStore store(db_path(home));
    const std::string conv = *store.start("u1", 1);
    const std::string other = *store.start("elsewhere", 2);
    std::map<std::string, int64_t> ids;
    auto add = [&](const std::string& text, const std::string& role, const std::string& under = "") -> Result<int64_t> {
        HistoryMessage m;
        m.role = role;
        m.content = text;
        m.parent_id = under.empty() ? 0 : ids.at(under);
        auto id = store.append(conv, m);
        if (id) ids[text] = *id;
        return id;
    };
    auto edit = [&](const std::string& of, const std::string& text) -> Result<int64_t> {
        auto id = store.edit_message(conv, ids.at(of), text, 10);
        if (id) ids[text] = *id;
        return id;
    };
    auto leaf = [&](const std::string& at) { return store.set_leaf(conv, ids.at(at)); };
    ASSERT_TRUE(add("u1", "user"));
    ASSERT_TRUE(add("a1", "assistant"));
    ASSERT_TRUE(add("u2", "user"));
    ASSERT_TRUE(add("a2", "assistant"));
    using Branch = std::vector<std::string>;
    struct Step {
        std::string what;
        std::function<Result<int64_t>()> run;
        Branch branch;
    } steps[] = {
        {"an edit makes a sibling and shows it", [&] { return edit("u2", "u2 edited"); }, {"u1", "a1", "u2 edited"}},
        {"its answer goes under the leaf", [&] { return add("a2 edited", "assistant"); }, {"u1", "a1", "u2 edited", "a2 edited"}},
        {"back to the first version shows its answer", [&] { return leaf("u2"); }, {"u1", "a1", "u2", "a2"}},
        {"an answer again is a sibling of the first", [&] { return add("a2 again", "assistant", "u2"); },
         {"u1", "a1", "u2", "a2 again"}},
        {"an earlier answer is shown again", [&] { return leaf("a2"); }, {"u1", "a1", "u2", "a2"}},
        {"a message above follows the children chosen last", [&] { return leaf("u1"); }, {"u1", "a1", "u2", "a2"}},
        {"the edited branch keeps its answer", [&] { return leaf("u2 edited"); }, {"u1", "a1", "u2 edited", "a2 edited"}},
        {"and is remembered from the top", [&] { return leaf("a1"); }, {"u1", "a1", "u2 edited", "a2 edited"}},
        {"the first message has siblings too", [&] { return edit("u1", "u1 edited"); }, {"u1 edited"}},
        {"and back", [&] { return leaf("u1"); }, {"u1", "a1", "u2 edited", "a2 edited"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto done = step.run();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(shown(store, conv), step.branch);
    }
    auto path = store.path_to(conv, ids.at("a2 again"));
    ASSERT_TRUE(path);
    std::vector<std::string> contents;
    for (const auto& m : *path) contents.push_back(m.content);
    EXPECT_EQ(contents, (Branch{"u1", "a1", "u2", "a2 again"}));
    EXPECT_EQ(path->back().parent_id, ids.at("u2"));

    // What is refused, with the reason, changing nothing.
    struct Refusal {
        std::string what;
        std::function<Result<int64_t>()> run;
        std::string error;
    } refusals[] = {
        {"an answer is not edited", [&] { return store.edit_message(conv, ids.at("a1"), "x", 1); },
         "Only your own messages can be edited."},
        {"a message of another conversation", [&] { return store.set_leaf(other, ids.at("a1")); },
         "No message " + std::to_string(ids.at("a1")) + " in conversation " + other},
        {"an unknown message", [&] { return store.edit_message(conv, 999, "x", 1); }, "No message 999 in conversation " + conv},
        {"a parent from another conversation", [&] {
             HistoryMessage m;
             m.role = "assistant";
             m.parent_id = ids.at("u1");
             return store.append(other, m);
         }, "No message " + std::to_string(ids.at("u1")) + " in conversation " + other},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        auto done = refusal.run();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), refusal.error);
    }
    EXPECT_EQ(shown(store, conv), (Branch{"u1", "a1", "u2 edited", "a2 edited"}));
    // The Markdown export is the branch shown; the JSON export the whole tree.
    auto got = store.get(conv);
    ASSERT_TRUE(got);
    const std::string markdown = conversation_markdown(got->first, branch_to(got->second, got->first.leaf_id));
    EXPECT_NE(markdown.find("u2 edited"), std::string::npos);
    EXPECT_EQ(markdown.find("a2 again"), std::string::npos);
    const json whole = conversation_json(got->first, got->second);
    EXPECT_EQ(whole["messages"].size(), 8u);
    EXPECT_EQ(whole["leafId"], ids.at("a2 edited"));
    EXPECT_EQ(whole["messages"][0]["parentId"], nullptr);
    EXPECT_EQ(whole["messages"][1]["parentId"], ids.at("u1"));
    auto answered = store.remove_message(conv, ids.at("u2"));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "The message already has answers.");
    ASSERT_TRUE(store.remove_message(conv, ids.at("a2 edited")));
    EXPECT_EQ(shown(store, conv), (Branch{"u1", "a1", "u2 edited"}));
    EXPECT_EQ(store.get(conv)->first.message_count, 7);
}

// A history written by the previous version (a file made with it) is migrated in place at the
// first open: every conversation becomes one chain in its old order, its last message shown,
// with tool calls and attachments as they were; the copy kept meanwhile is gone afterwards.
// Turns the page added without a run (a tool server's prompt) are recorded ahead of the run's
// message, in order, under what the conversation showed. A model that cannot see the message's
// images takes the message back, and those turns with it, since the page sends them again.
TEST(History, TurnsAheadOfAMessageAreRecordedInOrderAndTakenBackWithIt) {
    TempDir home;
    auto store = std::make_shared<HistoryStore>(db_path(home));
    const std::vector<PriorTurn> turns = {
        {"user", "Brief me.", json::array({{{"id", "att_1"}, {"name", "a.txt"}}})},
        {"assistant", "It ships Friday.", json::array()}};
    const std::string conv = record_run(store, "earlier question");
    const std::vector<std::string> before = shown(*store, conv);
    ASSERT_EQ(before.size(), 4u);
    {
        RunRecorder recorder(store, conv, "What first?", json::array(), turns);
        recorder.on_event("stream_chunk", {{"text", "The notes."}});
        recorder.on_event("done", json::object());
    }
    std::vector<std::string> expected = before;
    for (const char* text : {"Brief me.", "It ships Friday.", "What first?", "The notes."})
        expected.push_back(text);
    EXPECT_EQ(shown(*store, conv), expected);
    const auto got = store->get(conv);
    ASSERT_TRUE(got);
    for (const HistoryMessage& m : got->second) {
        if (m.content == "Brief me.") EXPECT_EQ(m.attachments, turns[0].attachments);
        if (m.content == "It ships Friday.") EXPECT_EQ(m.role, "assistant");
    }

    // Refused for its images: in a continued conversation the message and its turns go, in one
    // it started the whole conversation goes.
    {
        RunRecorder recorder(store, conv, "And this picture?", json::array(), turns);
        recorder.on_event(
            "error", {{"message", "This model cannot see images."}, {"imagesUnsupported", true}});
    }
    EXPECT_EQ(shown(*store, conv), expected);
    {
        RunRecorder recorder(store, "", "A new one", json::array(), turns);
        ASSERT_FALSE(recorder.conversation_id().empty());
        EXPECT_EQ(shown(*store, recorder.conversation_id()),
                  (std::vector<std::string>{"Brief me.", "It ships Friday.", "A new one"}));
        recorder.on_event(
            "error", {{"message", "This model cannot see images."}, {"imagesUnsupported", true}});
    }
    auto listed = store->list("", 10, std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

TEST(History, MigratesAFileOfThePreviousVersion) {
    TempDir home;
    std::filesystem::create_directories(db_path(home).parent_path());
    std::filesystem::copy_file(std::filesystem::path(ZARN_SOURCE_DIR) / "tests/fixtures/history-v3.db", db_path(home));
    HistoryStore store(db_path(home));
    ASSERT_TRUE(store.ok()) << store.status().reason;
    EXPECT_EQ(titles(store.list("", 10, std::nullopt)),
              (std::vector<std::string>{"What is in this photo?", "Read my notes", "Plan a picnic"}));
    auto found = store.list("lighthouse", 10, std::nullopt);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    auto notes = store.get(found->front().id);
    ASSERT_TRUE(notes);
    const auto& m = notes->second;
    ASSERT_EQ(m.size(), 6u);
    std::vector<std::string> roles;
    for (size_t i = 0; i < m.size(); ++i) {
        roles.push_back(m[i].role);
        EXPECT_EQ(m[i].parent_id, i == 0 ? 0 : m[i - 1].id) << i;
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant", "error"}));
    EXPECT_EQ(notes->first.leaf_id, m.back().id);
    EXPECT_EQ(m[3].tool_name, "run_command");
    EXPECT_EQ(m[3].tool_args, (json{{"command", "ls /nope"}}));
    EXPECT_FALSE(m[3].tool_success);
    EXPECT_EQ(m[3].duration_ms, 12);
    EXPECT_EQ(m[5].content, "Anthropic error 529 overloaded");

    auto photo = store.get(store.list("photo", 10, std::nullopt)->front().id);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->second.at(0).attachments,
              json::parse(R"([{"id":"3f2a9c","kind":"image","mimeType":"image/jpeg","name":"harbour.jpg","size":48213}])"));
    EXPECT_EQ(*store.attachment_ids_in_use(), std::set<std::string>{"3f2a9c"});
    // A new message continues after the last one.
    HistoryMessage next;
    next.role = "user";
    next.content = "And now?";
    auto added = store.append(photo->first.id, next);
    ASSERT_TRUE(added);
    EXPECT_EQ(shown(store, photo->first.id), (std::vector<std::string>{"What is in this photo?", "A harbour at dusk.", "And now?"}));
    EXPECT_FALSE(std::filesystem::exists(db_path(home).string() + ".before-upgrade"));
}

// A migration that fails (here an index of the new version's name is in the way) leaves the
// file as it was, keeps the copy made before it beside the file, and the history says why.
TEST(History, AFailedMigrationKeepsTheCopyAndTheFile) {
    TempDir home;
    std::filesystem::create_directories(db_path(home).parent_path());
    std::filesystem::copy_file(std::filesystem::path(ZARN_SOURCE_DIR) / "tests/fixtures/history-v3.db", db_path(home));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX messages_by_parent ON messages(role);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string before = file_bytes(db_path(home));
    {
        HistoryStore store(db_path(home));
        EXPECT_FALSE(store.ok());
        EXPECT_EQ(store.status().reason, "index messages_by_parent already exists");
    }
    EXPECT_EQ(file_bytes(db_path(home).string() + ".before-upgrade"), before);
    EXPECT_EQ(file_bytes(db_path(home)), before);
}

// A history written by a newer version is shown, read-only, with a reason the page can show;
// every write is refused with it, and the file stays exactly as it was.
TEST(History, ANewerDatabaseIsOnlyRead) {
    TempDir home;
    std::string id;
    {
        auto first = std::make_shared<HistoryStore>(db_path(home));
        id = record_run(first, "keep me");
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(home).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA user_version=99;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    const std::string before = file_bytes(db_path(home));
    const std::string reason =
        "the history was written by a newer version of Zarn Vezu: it is shown as it is, and nothing new is recorded";
    {
        std::vector<HistoryStatus> announced;
        HistoryStoreOptions options;
        options.on_status = [&](const HistoryStatus& s) { announced.push_back(s); };
        auto store = std::make_shared<HistoryStore>(db_path(home), options);
        ASSERT_TRUE(store->ok());
        const HistoryStatus expected{HistoryState::NotRecording, reason};
        EXPECT_EQ(store->status(), expected);
        EXPECT_EQ(announced, std::vector<HistoryStatus>{expected});
        EXPECT_EQ(titles(store->list("", 10, std::nullopt)), std::vector<std::string>{"keep me"});
        auto got = store->get(id);
        ASSERT_TRUE(got);
        const int64_t first = got->second.at(0).id;
        EXPECT_EQ(store->edit_message(id, first, "changed", 1).error(), reason);
        EXPECT_EQ(store->set_leaf(id, first).error(), reason);
        EXPECT_EQ(store->start("new", 1).error(), reason);
        record_run(store, "more", id);
        EXPECT_EQ(store->get(id)->second.size(), got->second.size());
    }
    EXPECT_EQ(file_bytes(db_path(home)), before);
}
