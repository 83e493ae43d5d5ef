#include "history/history_store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>

#include "common/json_reader.h"
#include "common/log.h"
#include "common/random.h"
#include "common/unicode_text.h"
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
    // 0 binds NULL: how the tables keep "no parent" and "no message".
    Statement& bind_id(int i, int64_t id) { return id ? bind(i, id) : bind_null(i); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    // Ready to run again with new values.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    std::string text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr size_t kTitleChars = 80;

// Why nothing is recorded into a file that opened for reading only.
constexpr const char* kReadOnly = "the history database is read-only";
constexpr const char* kNewer =
    "the history was written by a newer version of Zarn Vezu: it is shown as it is, and nothing new is recorded";

// The file an older history is copied to while it is migrated.
std::filesystem::path upgrade_copy(const std::filesystem::path& db) { return db.string() + ".before-upgrade"; }

std::string no_message(const std::string& conversation_id, int64_t id) {
    return "No message " + std::to_string(id) + " in conversation " + conversation_id;
}

// How many virtual machine steps a search takes between two looks at whether a newer search
// wants it to stop: often enough to stop within a millisecond or so, rarely enough to cost
// nothing measurable.
constexpr int kSearchProgressSteps = 100;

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
    // 3: the attachments of a user's message, as a JSON list of their records.
    "ALTER TABLE messages ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';",
    // 4: conversations as trees: each message's parent, the child chosen last under it, the
    // leaf each conversation shows, and who wrote each answer with the tokens it took. A flat
    // conversation becomes one chain in its old order, its last message the leaf.
    "ALTER TABLE messages ADD COLUMN parent_id INTEGER;"
    "ALTER TABLE messages ADD COLUMN chosen_child INTEGER;"
    "ALTER TABLE messages ADD COLUMN provider TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE messages ADD COLUMN model TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE messages ADD COLUMN input_tokens INTEGER;"
    "ALTER TABLE messages ADD COLUMN output_tokens INTEGER;"
    "ALTER TABLE conversations ADD COLUMN leaf_id INTEGER;"
    "UPDATE messages SET parent_id = (SELECT max(p.id) FROM messages p"
    "  WHERE p.conversation_id = messages.conversation_id AND p.id < messages.id);"
    "UPDATE conversations SET leaf_id = (SELECT max(id) FROM messages WHERE conversation_id = conversations.id);"
    "CREATE INDEX messages_by_parent ON messages(parent_id, id);",
};
static_assert(std::size(kMigrations) == HistoryStore::kSchemaVersion);

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path, HistoryStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

HistoryStore::~HistoryStore() {
    if (reader_) sqlite3_close_v2(reader_);
    if (db_) sqlite3_close_v2(db_);
}

json history_status_json(const HistoryStatus& status) {
    const char* state = status.state == HistoryState::Ok            ? "ok"
                        : status.state == HistoryState::Unavailable ? "unavailable"
                                                                    : "notRecording";
    return json{{"state", state}, {"reason", status.reason}};
}

bool HistoryStore::ok() { return ensure_open(); }

HistoryStatus HistoryStore::status() {
    (void)ensure_open();
    return status_.copy();
}

void HistoryStore::set_status(HistoryStatus status) {
    const bool changed = status_.with([&](HistoryStatus& current) {
        if (current == status) return false;
        current = status;
        return true;
    });
    if (!changed) return;
    if (status.state == HistoryState::NotRecording)
        log_line("the conversation history is not recording: " + status.reason);
    else if (status.state == HistoryState::Ok)
        log_line("the conversation history is recording again");
    if (options_.on_status) options_.on_status(status);
}

Error HistoryStore::unavailable() const {
    const std::string reason = status_.copy().reason;
    return make_error("The conversation history is not available" + (reason.empty() ? "" : ": " + reason));
}

template <class T>
Result<T> HistoryStore::noted(Result<T> outcome) {
    if (outcome) set_status(HistoryStatus{});
    else set_status(HistoryStatus{HistoryState::NotRecording, outcome.error()});
    return outcome;
}

bool HistoryStore::ensure_open() {
    const int state = open_state_.load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    HistoryStatus found;
    bool ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have opened it while this one waited for the lock.
        if (open_state_.load(std::memory_order_relaxed) != 0) return open_state_.load() == 1;
        ready = ready_locked(found);
        open_state_.store(ready ? 1 : 2, std::memory_order_release);
    }
    set_status(found);
    return ready;
}

bool HistoryStore::ready_locked(HistoryStatus& status) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    std::string why;
    int code = open_locked(why);
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        // Damaged or not a database at all: nothing in it can be read, so it is kept aside for
        // the user and a new history starts. Anything else (a lock, a permission, a newer
        // version) leaves the file alone, since it may well be sound.
        const std::filesystem::path aside = path_.string() + ".unreadable-" + std::to_string(now_ms());
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code moved;
            std::filesystem::rename(path_.string() + suffix, aside.string() + suffix, moved);
        }
        log_line("the conversation history could not be opened (" + why + "); kept it as " + aside.string() +
                 " and started a new one");
        code = open_locked(why);
    }
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        why = "another program kept the history database locked (" + why + ")";
    if (code == SQLITE_OK) {
        // The reading connection sees what the writing one committed (WAL), and reading through
        // it never waits for a write nor makes one wait.
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(reader, options_.busy_timeout_ms);
            reader_ = reader;
        } else {
            code = reader ? sqlite3_errcode(reader) & 0xff : SQLITE_CANTOPEN;
            why = reader ? sqlite3_errmsg(reader) : "cannot open";
            sqlite3_close_v2(reader);
            sqlite3_close_v2(db_);
            db_ = nullptr;
        }
    }
    if (code != SQLITE_OK) {
        log_line("the conversation history is off: " + why);
        status = HistoryStatus{HistoryState::Unavailable, why};
        return false;
    }
    // A file the system lets us read but not write (or that SQLite marks as read-only) opens
    // for reading: the history stays readable, and the page learns nothing new is recorded.
    read_only_ = sqlite3_db_readonly(db_, "main") == 1;
    if (read_only_) {
        read_only_reason_ = newer_ ? kNewer : kReadOnly;
        status = HistoryStatus{HistoryState::NotRecording, read_only_reason_};
    }
    return true;
}

Result<void> HistoryStore::exec_locked(const char* sql) {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
        failed_code_ = rc & 0xff;
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_result();
}

int HistoryStore::open_locked(std::string& why) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    newer_ = false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_CANTOPEN;
        why = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close_v2(db);
        return code;
    }
    db_ = db;
    failed_code_ = SQLITE_OK;
    // A lock another connection holds is waited for this long (SQLite retries meanwhile).
    sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
    // The code of the first statement that failed (a rollback after it may have replaced what
    // sqlite3_errcode would say); a refusal of our own (no copy could be kept before an upgrade)
    // is SQLITE_ERROR.
    int code = SQLITE_OK;
    auto step = [&](Result<void> outcome) {
        if (!outcome && code == SQLITE_OK) {
            code = failed_code_ != SQLITE_OK ? failed_code_ : SQLITE_ERROR;
            why = outcome.error();
        }
        return code == SQLITE_OK;
    };
    // The version is read before anything could write: a file from a newer version is opened
    // again for reading only, so not a byte of it changes (not even its journal mode).
    int64_t version = 0;
    if (step(schema_version_locked(version)) && version > kSchemaVersion) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            code = db ? sqlite3_errcode(db) & 0xff : SQLITE_CANTOPEN;
            why = db ? sqlite3_errmsg(db) : "cannot open";
            sqlite3_close_v2(db);
            return code;
        }
        db_ = db;
        sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
        newer_ = true;
        return SQLITE_OK;
    }
    const bool read_only = sqlite3_db_readonly(db_, "main") == 1;
    // A read-only file cannot change its journal; reading it works either way.
    if (code == SQLITE_OK &&
        step(exec_locked(read_only ? "PRAGMA foreign_keys=ON;"
                                   : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")))
        step(migrate_locked(version));
    if (code != SQLITE_OK) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    return code;
}

Result<void> HistoryStore::schema_version_locked(int64_t& version) {
    Statement read(db_, "PRAGMA user_version");
    if (!read || read.step() != SQLITE_ROW) {
        failed_code_ = sqlite3_errcode(db_) & 0xff;
        return make_error(sqlite3_errmsg(db_));
    }
    version = read.integer(0);
    return ok_result();
}

Result<void> HistoryStore::keep_copy_locked(const std::filesystem::path& copy) {
    std::error_code ec;
    // A copy left by a migration that was cut short holds the file as it was before any of it:
    // that is the one to keep.
    if (std::filesystem::exists(copy, ec)) return ok_result();
    // Everything in the log goes into the file first, so the file alone is the whole history.
    Statement checkpoint(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint || checkpoint.step() != SQLITE_ROW) {
        failed_code_ = sqlite3_errcode(db_) & 0xff;
        return make_error(sqlite3_errmsg(db_));
    }
    if (checkpoint.integer(0) != 0) {
        failed_code_ = SQLITE_BUSY;
        return make_error("another program is using the history database, so it was not upgraded");
    }
    // Written under another name first, so a copy cut short is never taken for a whole one.
    const std::filesystem::path partial = copy.string() + ".partial";
    std::filesystem::copy_file(path_, partial, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(partial, copy, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return make_error("could not keep a copy of the history before upgrading it (" + ec.message() + ")");
    }
    return ok_result();
}

Result<void> HistoryStore::migrate_locked(int64_t current) {
    if (current > kSchemaVersion) return make_error(kNewer);
    // An existing history is copied first; a new file has nothing to lose.
    const bool keep_copy = current > 0 && current < kSchemaVersion;
    if (keep_copy) ZARN_TRY(keep_copy_locked(upgrade_copy(path_)));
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
    if (keep_copy) {
        std::error_code ec;
        std::filesystem::remove(upgrade_copy(path_), ec);
        if (ec) log_line("could not remove the copy kept while upgrading the history: " + ec.message());
    }
    // A quick read of every table proves the file is a sound database, not just a header.
    return exec_locked("SELECT count(*) FROM conversations; SELECT count(*) FROM messages_fts WHERE 0;");
}

Result<std::string> HistoryStore::start(const std::string& first_message, int64_t at) {
    if (!ensure_open()) return unavailable();
    const std::string id = "conv_" + std::to_string(at) + "_" + secure_random_hex(4);
    // Cleaned before it is cut, so a title keeps its visible characters; a bounded piece of a
    // long message is enough for that.
    const std::string title(utf8_prefix(clean_title(utf8_prefix(first_message, 16 * kTitleChars)), kTitleChars));
    Result<std::string> outcome = [&]() -> Result<std::string> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_only_) return make_error(read_only_reason_);
        Statement insert(db_, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
        if (!insert) return make_error(insert.error());
        insert.bind(1, id).bind(2, title).bind(3, at);
        if (insert.step() != SQLITE_DONE) return make_error(insert.error());
        return id;
    }();
    return noted(std::move(outcome));
}

bool HistoryStore::exists(const std::string& id) {
    if (!ensure_open()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(db_, "SELECT 1 FROM conversations WHERE id = ?1");
    return find && find.bind(1, id).step() == SQLITE_ROW;
}

Result<int64_t> HistoryStore::append(const std::string& conversation_id, const HistoryMessage& m) {
    if (!ensure_open()) return unavailable();
    Result<int64_t> outcome = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return append_locked(conversation_id, m, m.parent_id == 0);
    }();
    return noted(std::move(outcome));
}

Result<int64_t> HistoryStore::append_locked(const std::string& conversation_id, const HistoryMessage& m,
                                            bool under_leaf) {
    if (read_only_) return make_error(read_only_reason_);
    const int64_t at = m.created_at ? m.created_at : now_ms();
    ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
    auto give_up = [&](std::string error) -> Error {
        (void)exec_locked("ROLLBACK");
        return make_error(std::move(error));
    };
    // The parent: the leaf shown (a conversation recorded before it had one continues after its
    // last message), or the message asked for, which must belong to this conversation.
    int64_t parent = m.parent_id;
    if (under_leaf) {
        Statement leaf(db_, "SELECT coalesce(leaf_id, (SELECT max(id) FROM messages WHERE conversation_id = ?1)) "
                            "FROM conversations WHERE id = ?1");
        if (!leaf) return give_up(leaf.error());
        if (leaf.bind(1, conversation_id).step() != SQLITE_ROW) return give_up("No conversation with id " + conversation_id);
        parent = leaf.integer(0);
    } else if (parent != 0) {
        Statement owner(db_, "SELECT 1 FROM messages WHERE id = ?1 AND conversation_id = ?2");
        if (!owner) return give_up(owner.error());
        if (owner.bind(1, parent).bind(2, conversation_id).step() != SQLITE_ROW)
            return give_up(no_message(conversation_id, parent));
    }
    Statement insert(db_,
                     "INSERT INTO messages(conversation_id, role, content, created_at, tool_name, tool_args, "
                     "tool_success, duration_ms, attachments, parent_id, provider, model, input_tokens, output_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    Statement touch(db_, "UPDATE conversations SET updated_at = ?2, message_count = message_count + 1, leaf_id = ?3 "
                         "WHERE id = ?1");
    Statement choose(db_, "UPDATE messages SET chosen_child = ?2 WHERE id = ?1");
    if (!insert || !touch || !choose) return give_up(sqlite3_errmsg(db_));
    insert.bind(1, conversation_id).bind(2, m.role).bind(3, utf8_lossy(m.content)).bind(4, at);
    insert.bind(5, m.tool_name)
        .bind(6, m.tool_args.is_null() ? std::string("{}")
                                        : m.tool_args.dump(-1, ' ', false, json::error_handler_t::replace))
        .bind(7, int64_t{m.tool_success ? 1 : 0})
        .bind(8, m.duration_ms)
        .bind(9, m.attachments.is_array() ? m.attachments.dump(-1, ' ', false, json::error_handler_t::replace)
                                           : std::string("[]"))
        .bind_id(10, parent)
        .bind(11, utf8_lossy(m.provider))
        .bind(12, utf8_lossy(m.model));
    if (m.usage) insert.bind(13, m.usage->input_tokens).bind(14, m.usage->output_tokens);
    else insert.bind_null(13).bind_null(14);
    if (insert.step() != SQLITE_DONE) return give_up(sqlite3_errmsg(db_));
    const int64_t id = sqlite3_last_insert_rowid(db_);
    if (touch.bind(1, conversation_id).bind(2, at).bind(3, id).step() != SQLITE_DONE ||
        (parent != 0 && choose.bind(1, parent).bind(2, id).step() != SQLITE_DONE))
        return give_up(sqlite3_errmsg(db_));
    ZARN_TRY(exec_locked("COMMIT"));
    return id;
}

Result<int64_t> HistoryStore::edit_message(const std::string& conversation_id, int64_t message_id,
                                           const std::string& text, int64_t at) {
    if (!ensure_open()) return unavailable();
    Result<int64_t> outcome = [&]() -> Result<int64_t> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_only_) return make_error(read_only_reason_);
        Statement find(db_, "SELECT role, parent_id, attachments FROM messages WHERE id = ?1 AND conversation_id = ?2");
        if (!find) return make_error(find.error());
        if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
            return make_error(no_message(conversation_id, message_id));
        if (find.text(0) != "user") return make_error("Only your own messages can be edited.");
        HistoryMessage sibling;
        sibling.role = "user";
        sibling.content = text;
        sibling.created_at = at;
        sibling.parent_id = find.null(1) ? 0 : find.integer(1);
        if (auto attached = read_json(find.text(2)); attached && attached->is_array()) sibling.attachments = std::move(*attached);
        return append_locked(conversation_id, sibling, false);
    }();
    return noted(std::move(outcome));
}

Result<int64_t> HistoryStore::descend_locked(int64_t id) {
    // The child chosen last when it is still there, else the newest one. A child's id is always
    // above its parent's, so the walk ends.
    Statement next(db_, "SELECT coalesce((SELECT c.id FROM messages c JOIN messages p ON c.id = p.chosen_child "
                        "WHERE p.id = ?1 AND c.parent_id = ?1), (SELECT max(id) FROM messages WHERE parent_id = ?1))");
    if (!next) return make_error(next.error());
    for (;;) {
        next.reset();
        if (next.bind(1, id).step() != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
        if (next.null(0)) return id;
        id = next.integer(0);
    }
}

Result<void> HistoryStore::choose_path_locked(int64_t id) {
    // Every message on the way up remembers the child this branch goes through, so coming back
    // to any of them later shows this branch again.
    Statement up(db_, "SELECT parent_id FROM messages WHERE id = ?1");
    Statement choose(db_, "UPDATE messages SET chosen_child = ?2 WHERE id = ?1");
    if (!up || !choose) return make_error(sqlite3_errmsg(db_));
    for (;;) {
        up.reset();
        if (up.bind(1, id).step() != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
        if (up.null(0)) return ok_result();
        const int64_t parent = up.integer(0);
        choose.reset();
        if (choose.bind(1, parent).bind(2, id).step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
        id = parent;
    }
}

Result<int64_t> HistoryStore::set_leaf(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    Result<int64_t> outcome = [&]() -> Result<int64_t> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_only_) return make_error(read_only_reason_);
        Statement find(db_, "SELECT 1 FROM messages WHERE id = ?1 AND conversation_id = ?2");
        if (!find) return make_error(find.error());
        if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
            return make_error(no_message(conversation_id, message_id));
        ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
        auto leaf = descend_locked(message_id);
        Result<void> chosen = leaf ? choose_path_locked(*leaf) : Result<void>(make_error(leaf.error()));
        Statement show(db_, "UPDATE conversations SET leaf_id = ?2 WHERE id = ?1");
        if (chosen && (!show || show.bind(1, conversation_id).bind(2, *leaf).step() != SQLITE_DONE))
            chosen = make_error(sqlite3_errmsg(db_));
        if (!chosen) {
            (void)exec_locked("ROLLBACK");
            return make_error(chosen.error());
        }
        ZARN_TRY(exec_locked("COMMIT"));
        return *leaf;
    }();
    return noted(std::move(outcome));
}

namespace {

// The columns summary_from reads, in its order.
constexpr const char* kSummaryColumns = "id, title, created_at, updated_at, message_count, leaf_id";

ConversationSummary summary_from(const Statement& row) {
    // Titles recorded before they were cleaned are cleaned on the way out.
    return ConversationSummary{row.text(0),    clean_title(row.text(1)), row.integer(2),
                               row.integer(3), row.integer(4),           row.integer(5)};
}

// The columns message_from reads, in its order.
constexpr const char* kMessageColumns =
    "id, parent_id, role, content, tool_name, tool_args, tool_success, duration_ms, created_at, attachments, "
    "provider, model, input_tokens, output_tokens";

HistoryMessage message_from(const Statement& row) {
    HistoryMessage m;
    m.id = row.integer(0);
    m.parent_id = row.integer(1);  // NULL reads as 0
    m.role = row.text(2);
    m.content = row.text(3);
    m.tool_name = row.text(4);
    auto args = read_json(row.text(5));
    m.tool_args = args ? *args : json::object();
    m.tool_success = row.integer(6) != 0;
    m.duration_ms = row.integer(7);
    m.created_at = row.integer(8);
    if (auto attached = read_json(row.text(9)); attached && attached->is_array()) m.attachments = std::move(*attached);
    m.provider = row.text(10);
    m.model = row.text(11);
    if (!row.null(12) || !row.null(13)) m.usage = TokenUsage{row.integer(12), row.integer(13)};
    return m;
}

// Why a search is refused before it runs, if it is.
std::optional<std::string> search_refusal(const std::string& query) {
    if (query.find('\0') != std::string::npos) return "The search cannot contain a NUL character.";
    if (utf8_length(query) > kMaxSearchChars)
        return "The search is too long: at most " + std::to_string(kMaxSearchChars) + " characters.";
    std::istringstream words(query);
    size_t terms = 0;
    for (std::string word; words >> word;)
        if (++terms > kMaxSearchTerms)
            return "The search has too many words: at most " + std::to_string(kMaxSearchTerms) + ".";
    return std::nullopt;
}

struct SearchRun {
    uint64_t serial;
    const std::atomic<uint64_t>* newest;
    const std::function<void(HistoryStore::SearchStep)>* hook;
};

}  // namespace

int HistoryStore::on_search_progress(void* context) {
    const auto* run = static_cast<const SearchRun*>(context);
    if (*run->hook) (*run->hook)(SearchStep::Running);
    // Non-zero stops the statement with SQLITE_INTERRUPT.
    return run->newest->load() != run->serial ? 1 : 0;
}

Result<std::vector<ConversationSummary>> HistoryStore::list(const std::string& query, size_t limit,
                                                            std::optional<int64_t> before) {
    if (auto refusal = search_refusal(query)) return make_error(*refusal);
    if (!ensure_open()) return unavailable();
    const std::string terms = fts_query(utf8_lossy(query));
    const bool search = !terms.empty();
    // Announced before waiting for the read connection, so a search still running there stops
    // and this one runs next.
    const uint64_t serial = search ? ++search_serial_ : 0;
    if (search && search_hook_) search_hook_(SearchStep::Asked);
    const Error replaced = make_error("The search was replaced by a newer one.");

    std::lock_guard<std::mutex> lock(read_mutex_);
    if (search && search_serial_.load() != serial) return replaced;
    const std::string sql =
        std::string("SELECT ") + kSummaryColumns + " FROM conversations WHERE " +
        (search ? "id IN (SELECT conversation_id FROM messages WHERE id IN "
                  "(SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1))"
                : "1") +
        " AND (?2 IS NULL OR updated_at < ?2) ORDER BY updated_at DESC, rowid DESC LIMIT ?3";
    Statement select(reader_, sql.c_str());
    if (!select) return make_error(select.error());
    if (search) select.bind(1, terms);
    if (before) select.bind(2, *before);
    else select.bind_null(2);
    select.bind(3, static_cast<int64_t>(limit));
    SearchRun run{serial, &search_serial_, &search_hook_};
    if (search) sqlite3_progress_handler(reader_, kSearchProgressSteps, &HistoryStore::on_search_progress, &run);
    std::vector<ConversationSummary> out;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) out.push_back(summary_from(select));
    if (search) sqlite3_progress_handler(reader_, 0, nullptr, nullptr);
    if (rc == SQLITE_INTERRUPT) return replaced;
    if (rc != SQLITE_DONE) return make_error(select.error());
    return out;
}

Result<std::pair<ConversationSummary, std::vector<HistoryMessage>>> HistoryStore::get(const std::string& id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(read_mutex_);
    Statement head(reader_, (std::string("SELECT ") + kSummaryColumns + " FROM conversations WHERE id = ?1").c_str());
    if (!head || head.bind(1, id).step() != SQLITE_ROW) return make_error("No conversation with id " + id);
    std::pair<ConversationSummary, std::vector<HistoryMessage>> out{summary_from(head), {}};
    // By id: every parent comes before its children.
    Statement rows(reader_,
                   (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE conversation_id = ?1 ORDER BY id").c_str());
    if (!rows) return make_error(rows.error());
    rows.bind(1, id);
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) out.second.push_back(message_from(rows));
    if (rc != SQLITE_DONE) return make_error(rows.error());
    return out;
}

Result<std::vector<HistoryMessage>> HistoryStore::path_to(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(read_mutex_);
    Statement rows(reader_, (std::string("WITH RECURSIVE up(id) AS (SELECT id FROM messages WHERE id = ?1 AND "
                                         "conversation_id = ?2 UNION ALL SELECT m.parent_id FROM messages m JOIN up "
                                         "ON m.id = up.id WHERE m.parent_id IS NOT NULL) SELECT ") +
                                 kMessageColumns + " FROM messages WHERE id IN up ORDER BY id")
                                    .c_str());
    if (!rows) return make_error(rows.error());
    rows.bind(1, message_id).bind(2, conversation_id);
    std::vector<HistoryMessage> out;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) out.push_back(message_from(rows));
    if (rc != SQLITE_DONE) return make_error(rows.error());
    if (out.empty()) return make_error(no_message(conversation_id, message_id));
    return out;
}

Result<void> HistoryStore::remove(const std::string& id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    Statement del(db_, "DELETE FROM conversations WHERE id = ?1");
    if (!del || del.bind(1, id).step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
    if (sqlite3_changes(db_) == 0) return make_error("No conversation with id " + id);
    return ok_result();
}

Result<void> HistoryStore::remove_message(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return make_error(read_only_reason_);
    Statement find(db_, "SELECT parent_id, (SELECT count(*) FROM messages c WHERE c.parent_id = m.id) FROM messages m "
                        "WHERE id = ?1 AND conversation_id = ?2");
    if (!find) return make_error(find.error());
    if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
        return make_error(no_message(conversation_id, message_id));
    if (find.integer(1) != 0) return make_error("The message already has answers.");
    const int64_t parent = find.integer(0);
    ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
    Statement del(db_, "DELETE FROM messages WHERE id = ?1");
    Statement forget(db_, "UPDATE messages SET chosen_child = NULL WHERE chosen_child = ?1");
    // The leaf goes back to the parent (a first message's leaf to the newest message left).
    Statement count(db_, "UPDATE conversations SET message_count = max(message_count - 1, 0), leaf_id = CASE WHEN "
                         "leaf_id = ?2 THEN coalesce(?3, (SELECT max(id) FROM messages WHERE conversation_id = ?1)) "
                         "ELSE leaf_id END WHERE id = ?1");
    const bool done = del && forget && count && del.bind(1, message_id).step() == SQLITE_DONE &&
                      forget.bind(1, message_id).step() == SQLITE_DONE &&
                      count.bind(1, conversation_id).bind(2, message_id).bind_id(3, parent).step() == SQLITE_DONE;
    if (!done) {
        const std::string error = sqlite3_errmsg(db_);
        (void)exec_locked("ROLLBACK");
        return make_error(error);
    }
    return exec_locked("COMMIT");
}

Result<void> HistoryStore::clear() {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    return exec_locked("DELETE FROM conversations; INSERT INTO messages_fts(messages_fts) VALUES('optimize');");
}

Result<std::set<std::string>> HistoryStore::attachment_ids_in_use() {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(read_mutex_);
    Statement rows(reader_, "SELECT attachments FROM messages WHERE attachments <> '[]'");
    if (!rows) return make_error(rows.error());
    std::set<std::string> ids;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        auto attached = read_json(rows.text(0));
        if (!attached || !attached->is_array()) continue;
        for (const json& record : *attached)
            if (record.is_object() && record.contains("id") && record["id"].is_string()) ids.insert(record["id"].get<std::string>());
    }
    if (rc != SQLITE_DONE) return make_error(rows.error());
    return ids;
}

std::string conversation_markdown(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages,
                                  const std::map<std::string, std::string>& attachment_files) {
    std::string out = "# " + summary.title + "\n";
    for (const auto& m : messages) {
        if (m.role == "user") {
            out += "\n## You\n\n" + m.content + "\n";
            if (m.attachments.is_array() && !m.attachments.empty()) out += "\nAttached:\n";
            for (const json& record : m.attachments) {
                if (!record.is_object()) continue;
                const std::string name = clean_title(record.value("name", "attachment"));
                auto file = attachment_files.find(record.value("id", ""));
                if (file == attachment_files.end()) {
                    out += "- " + name + " (no longer available)\n";
                } else {
                    // Angle brackets let a path hold spaces and parentheses in a Markdown link.
                    std::string label;
                    for (char c : name) {
                        if (c == '[' || c == ']' || c == '\\') label += '\\';
                        label += c;
                    }
                    out += "- [" + label + "](<" + file->second + ">)\n";
                }
            }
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

std::vector<HistoryMessage> branch_to(const std::vector<HistoryMessage>& messages, int64_t leaf_id) {
    std::map<int64_t, const HistoryMessage*> by_id;
    for (const auto& m : messages) by_id[m.id] = &m;
    // A conversation that has no leaf shows its newest message's branch.
    auto at = by_id.find(leaf_id);
    if (at == by_id.end() && !messages.empty()) at = by_id.find(messages.back().id);
    std::vector<HistoryMessage> out;
    // Parents have smaller ids, so the walk up ends even in a damaged file.
    for (int64_t below = std::numeric_limits<int64_t>::max(); at != by_id.end() && at->first < below;) {
        out.push_back(*at->second);
        below = at->first;
        at = at->second->parent_id ? by_id.find(at->second->parent_id) : by_id.end();
    }
    std::reverse(out.begin(), out.end());
    return out;
}

json token_usage_json(const TokenUsage& usage) {
    return json{{"inputTokens", usage.input_tokens}, {"outputTokens", usage.output_tokens}};
}

json conversation_json(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages) {
    json list = json::array();
    TokenUsage total;
    for (const auto& m : messages) {
        json row = {{"id", m.id},
                    {"parentId", m.parent_id ? json(m.parent_id) : json(nullptr)},
                    {"role", m.role},
                    {"content", m.content},
                    {"provider", m.provider},
                    {"model", m.model},
                    {"createdAt", m.created_at}};
        if (m.usage) {
            row["usage"] = token_usage_json(*m.usage);
            total.input_tokens += m.usage->input_tokens;
            total.output_tokens += m.usage->output_tokens;
        }
        if (m.attachments.is_array() && !m.attachments.empty()) row["attachments"] = m.attachments;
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
                {"messageCount", summary.message_count}, {"leafId", summary.leaf_id ? json(summary.leaf_id) : json(nullptr)},
                {"usage", token_usage_json(total)}, {"messages", std::move(list)}};
}

}  // namespace zarn

namespace zarn {

namespace {

// Characters that draw nothing yet change how the text around them reads: the bidi embeddings,
// overrides, isolates and marks, and the zero-width spaces and joiners.
bool invisible_format_character(char32_t c) {
    return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string clean_title(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_decode_at(text, i);
        const size_t length = ch.length ? ch.length : 1;
        const char32_t c = ch.code_point;
        const bool line_break = c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (line_break) out += ' ';
        else if (!control && !invisible_format_character(c)) out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace zarn
