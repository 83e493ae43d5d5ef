#include "history/history_store.h"

#include <chrono>
#include <sstream>

#include "common/json_reader.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"

namespace zarn {

using nlohmann::json;

namespace {

// One prepared statement, finalised on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    std::string error() const { return sqlite3_errmsg(db_); }

    Statement& bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, int64_t value) {
        sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    Statement& bind_null(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }

    std::string text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr size_t kTitleChars = 80;

// The words of a search as FTS5 prefix terms, each quoted so that no character of the user's
// text is read as query syntax: `tea "cup` becomes `"tea"* """cup"*`.
std::string fts_query(const std::string& query) {
    std::istringstream words(query);
    std::string out;
    for (std::string word; words >> word;) {
        std::string quoted = "\"";
        for (char c : word) {
            if (c == '"') quoted += '"';
            quoted += c;
        }
        quoted += "\"*";
        if (!out.empty()) out += ' ';
        out += quoted;
    }
    return out;
}

// The schema, one step per version: a database of any older version (or none) walks up.
const char* const kMigrations[] = {
    // 1: conversations and their messages.
    "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,"
    "  updated_at INTEGER NOT NULL, message_count INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX conversations_by_update ON conversations(updated_at);"
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id)"
    "  ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE INDEX messages_by_conversation ON messages(conversation_id, id);",
    // 2: tool calls in full, and full-text search kept up to date by triggers.
    "ALTER TABLE messages ADD COLUMN tool_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE messages ADD COLUMN tool_args TEXT NOT NULL DEFAULT '{}';"
    "ALTER TABLE messages ADD COLUMN tool_success INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE messages ADD COLUMN duration_ms INTEGER NOT NULL DEFAULT 0;"
    "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id',"
    "  tokenize='unicode61 remove_diacritics 2');"
    "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN"
    "  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END;"
    "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN"
    "  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES('delete', old.id, old.content); END;"
    "INSERT INTO messages_fts(messages_fts) VALUES('rebuild');",
};
static_assert(std::size(kMigrations) == HistoryStore::kSchemaVersion);

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path) : path_(std::move(path)) {}

bool HistoryStore::ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_locked();
}

bool HistoryStore::ready_locked() {
    if (tried_) return db_ != nullptr;
    tried_ = true;
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (open_locked()) return true;
    // Unreadable (not a database, damaged, from a future version): keep it aside, start anew.
    const std::filesystem::path aside = path_.string() + ".unreadable-" + std::to_string(now_ms());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code moved;
        std::filesystem::rename(path_.string() + suffix, aside.string() + suffix, moved);
    }
    log_line("the conversation history could not be opened; kept it as " + aside.string() + " and started a new one");
    if (auto fresh = open_locked(); !fresh) log_line("the conversation history is off: " + fresh.error());
    return db_ != nullptr;
}

HistoryStore::~HistoryStore() {
    if (db_) sqlite3_close_v2(db_);
}

Result<void> HistoryStore::exec_locked(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_result();
}

Result<void> HistoryStore::open_locked() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close_v2(db);
        return make_error(text);
    }
    db_ = db;
    sqlite3_busy_timeout(db_, 5000);
    auto ready = [&]() -> Result<void> {
        ZARN_TRY(exec_locked("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
        return migrate_locked();
    }();
    if (!ready) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    return ready;
}

Result<void> HistoryStore::migrate_locked() {
    Statement version(db_, "PRAGMA user_version");
    if (!version || version.step() != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
    const int64_t current = version.integer(0);
    if (current > kSchemaVersion) return make_error("the history was written by a newer version");
    for (int64_t v = current; v < kSchemaVersion; ++v) {
        ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
        auto step = exec_locked(kMigrations[v]);
        if (step) step = exec_locked(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
        if (!step) {
            (void)exec_locked("ROLLBACK");
            return step;
        }
        ZARN_TRY(exec_locked("COMMIT"));
    }
    // A quick read of every table proves the file is a sound database, not just a header.
    return exec_locked("SELECT count(*) FROM conversations; SELECT count(*) FROM messages_fts WHERE 0;");
}

Result<std::string> HistoryStore::start(const std::string& first_message, int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    const std::string id = "conv_" + std::to_string(at) + "_" + secure_random_hex(4);
    std::string title(utf8_prefix(first_message, kTitleChars));
    for (auto& c : title)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    Statement insert(db_, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    if (!insert) return make_error(insert.error());
    insert.bind(1, id).bind(2, utf8_lossy(title)).bind(3, at);
    if (insert.step() != SQLITE_DONE) return make_error(insert.error());
    return id;
}

bool HistoryStore::exists(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return false;
    Statement find(db_, "SELECT 1 FROM conversations WHERE id = ?1");
    return find && find.bind(1, id).step() == SQLITE_ROW;
}

Result<void> HistoryStore::append(const std::string& conversation_id, const HistoryMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    const int64_t at = m.created_at ? m.created_at : now_ms();
    ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
    Statement insert(db_,
                     "INSERT INTO messages(conversation_id, role, content, created_at, tool_name, tool_args, "
                     "tool_success, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    Statement touch(db_, "UPDATE conversations SET updated_at = ?2, message_count = message_count + 1 WHERE id = ?1");
    bool done = insert && touch;
    if (done) {
        insert.bind(1, conversation_id).bind(2, m.role).bind(3, utf8_lossy(m.content)).bind(4, at);
        insert.bind(5, m.tool_name)
            .bind(6, m.tool_args.is_null() ? std::string("{}")
                                            : m.tool_args.dump(-1, ' ', false, json::error_handler_t::replace))
            .bind(7, int64_t{m.tool_success ? 1 : 0})
            .bind(8, m.duration_ms);
        done = insert.step() == SQLITE_DONE && touch.bind(1, conversation_id).bind(2, at).step() == SQLITE_DONE;
    }
    if (!done) {
        const std::string error = sqlite3_errmsg(db_);
        (void)exec_locked("ROLLBACK");
        return make_error(error);
    }
    return exec_locked("COMMIT");
}

namespace {

ConversationSummary summary_from(const Statement& row) {
    return ConversationSummary{row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(4)};
}

}  // namespace

Result<std::vector<ConversationSummary>> HistoryStore::list(const std::string& query, size_t limit,
                                                            std::optional<int64_t> before) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    const std::string terms = fts_query(query);
    const std::string sql =
        std::string("SELECT id, title, created_at, updated_at, message_count FROM conversations WHERE ") +
        (terms.empty() ? "1" :
                         "id IN (SELECT conversation_id FROM messages WHERE id IN "
                         "(SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1))") +
        " AND (?2 IS NULL OR updated_at < ?2) ORDER BY updated_at DESC, rowid DESC LIMIT ?3";
    Statement select(db_, sql.c_str());
    if (!select) return make_error(select.error());
    if (!terms.empty()) select.bind(1, terms);
    if (before) select.bind(2, *before);
    else select.bind_null(2);
    select.bind(3, static_cast<int64_t>(limit));
    std::vector<ConversationSummary> out;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) out.push_back(summary_from(select));
    if (rc != SQLITE_DONE) return make_error(select.error());
    return out;
}

Result<std::pair<ConversationSummary, std::vector<HistoryMessage>>> HistoryStore::get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    Statement head(db_, "SELECT id, title, created_at, updated_at, message_count FROM conversations WHERE id = ?1");
    if (!head || head.bind(1, id).step() != SQLITE_ROW) return make_error("No conversation with id " + id);
    std::pair<ConversationSummary, std::vector<HistoryMessage>> out{summary_from(head), {}};
    Statement rows(db_,
                   "SELECT role, content, tool_name, tool_args, tool_success, duration_ms, created_at FROM messages "
                   "WHERE conversation_id = ?1 ORDER BY id");
    if (!rows) return make_error(rows.error());
    rows.bind(1, id);
    while (rows.step() == SQLITE_ROW) {
        HistoryMessage m;
        m.role = rows.text(0);
        m.content = rows.text(1);
        m.tool_name = rows.text(2);
        auto args = read_json(rows.text(3));
        m.tool_args = args ? *args : json::object();
        m.tool_success = rows.integer(4) != 0;
        m.duration_ms = rows.integer(5);
        m.created_at = rows.integer(6);
        out.second.push_back(std::move(m));
    }
    return out;
}

Result<void> HistoryStore::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    Statement del(db_, "DELETE FROM conversations WHERE id = ?1");
    if (!del || del.bind(1, id).step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
    return ok_result();
}

Result<void> HistoryStore::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_locked()) return make_error("the conversation history is not available");
    return exec_locked("DELETE FROM conversations; INSERT INTO messages_fts(messages_fts) VALUES('optimize');");
}

std::string conversation_markdown(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages) {
    std::string out = "# " + summary.title + "\n";
    for (const auto& m : messages) {
        if (m.role == "user") {
            out += "\n## You\n\n" + m.content + "\n";
        } else if (m.role == "assistant") {
            out += "\n## Zarn\n\n" + m.content + "\n";
        } else if (m.role == "tool") {
            out += "\n### Tool: " + m.tool_name + (m.tool_success ? "" : " (failed)") + "\n\n```json\n" +
                   m.tool_args.dump(2, ' ', false, json::error_handler_t::replace) + "\n```\n\n```\n" + m.content +
                   "\n```\n";
        } else {
            out += "\n> Error: " + m.content + "\n";
        }
    }
    return out;
}

json conversation_json(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages) {
    json list = json::array();
    for (const auto& m : messages) {
        json row = {{"role", m.role}, {"content", m.content}, {"createdAt", m.created_at}};
        if (m.role == "tool") {
            row["toolName"] = m.tool_name;
            row["args"] = m.tool_args;
            row["success"] = m.tool_success;
            row["durationMs"] = m.duration_ms;
        }
        list.push_back(std::move(row));
    }
    return json{{"id", summary.id},           {"title", summary.title},
                {"createdAt", summary.created_at}, {"updatedAt", summary.updated_at},
                {"messageCount", summary.message_count}, {"messages", std::move(list)}};
}

}  // namespace zarn
