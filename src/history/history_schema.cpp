// Opening the history file: the schema, one step per version, the migration that walks an older
// file up (with a copy kept beside it), and what a damaged, locked, read-only or newer file
// leads to.
#include "history/history_store.h"

#include <filesystem>

#include "common/clock.h"
#include "common/log.h"
#include "history/history_sql.h"

namespace zarn {

using namespace history_sql;

namespace {

// The file an older history is copied to while it is migrated.
std::filesystem::path upgrade_copy(const std::filesystem::path& db) { return db.string() + ".before-upgrade"; }

// The page size of a new file, and of an older one once compacted after its upgrade. Answers of a
// few hundred words leave much of a 4 KiB page unused (a quarter of the messages' pages, measured)
// or spill onto pages of their own; 8 KiB pages halve that. 16 KiB ones shrink the file by only
// a further 6%, and make recording a message take twice as long (measured), since each commit
// writes every page it changed to the log.
constexpr const char* kPageSize = "PRAGMA page_size=8192;";
// The version whose step rebuilt the full-text index a third of its former size: a file upgraded
// across it is compacted once, so it shrinks by what the old index held.
constexpr int64_t kSmallerIndex = 5;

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
    // 5: the full-text index without positions, a third of the size: the search asks it for
    // words and prefixes only, and checks the order of a word's pieces on the message's text
    // (history_terms.h). The triggers name the table, so they serve the new one as they are.
    "DROP TABLE messages_fts;"
    "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id',"
    "  tokenize='unicode61 remove_diacritics 2', detail=none);"
    "INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"
    "CREATE VIRTUAL TABLE messages_fts_terms USING fts5vocab(messages_fts, row);",
};
static_assert(std::size(kMigrations) == HistoryStore::kSchemaVersion);

}  // namespace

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
        const std::filesystem::path aside = path_.string() + ".unreadable-" + std::to_string(unix_time_ms());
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
            // Searches read the same index pages again and again; a page cache of its own
            // (filled only as far as reads go) spares copying them out of the system's each time.
            (void)sql::exec(reader, "PRAGMA cache_size=-16384");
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
    // A new file gets larger pages. The size is fixed by the first write, so it goes before the
    // journal mode; an existing file keeps the one it has.
    if (code == SQLITE_OK && version == 0 && !read_only) step(exec_locked(kPageSize));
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
    if (current > 0 && current < kSmallerIndex) compact_locked();
    // A quick read of every table proves the file is a sound database, not just a header.
    return exec_locked("SELECT count(*) FROM conversations; SELECT count(*) FROM messages_fts WHERE 0;");
}

void HistoryStore::compact_locked() {
    // The page size only changes outside WAL mode, which takes no other connection to the file
    // (the reading one opens after this). A file that stays as it is works all the same.
    auto journal = [&](const char* sql) {
        Statement mode(db_, sql);
        return mode && mode.step() == SQLITE_ROW ? mode.text(0) : std::string();
    };
    if (journal("PRAGMA journal_mode=DELETE") == "delete") {
        const auto compacted = exec_locked((std::string(kPageSize) + "VACUUM;").c_str());
        if (!compacted) log_line("could not compact the history after upgrading it: " + compacted.error());
    }
    if (journal("PRAGMA journal_mode=WAL") != "wal") log_line("the history could not return to WAL journaling");
}

}  // namespace zarn
