#pragma once
// What the history store's source files share, and nothing outside src/history/ includes: the
// prepared statement, the reasons a write is refused with, and how a row of each table is read.
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "history/history_store.h"

namespace zarn {

namespace history_sql {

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

// Why nothing is recorded into a file that opened for reading only.
inline constexpr const char* kReadOnly = "the history database is read-only";
inline constexpr const char* kNewer =
    "the history was written by a newer version of Zarn Vezu: it is shown as it is, and nothing new is recorded";

inline std::string no_message(const std::string& conversation_id, int64_t id) {
    return "No message " + std::to_string(id) + " in conversation " + conversation_id;
}

// The columns summary_from reads, in its order.
inline constexpr const char* kSummaryColumns = "id, title, created_at, updated_at, message_count, leaf_id";
ConversationSummary summary_from(const Statement& row);

// The columns message_from reads, in its order.
inline constexpr const char* kMessageColumns =
    "id, parent_id, role, content, tool_name, tool_args, tool_success, duration_ms, created_at, attachments, "
    "provider, model, input_tokens, output_tokens";
HistoryMessage message_from(const Statement& row);

}  // namespace history_sql

// Here rather than in one source file, since every file of the store that writes passes its outcome
// through it.
template <class T>
Result<T> HistoryStore::noted(Result<T> outcome) {
    if (outcome) set_status(HistoryStatus{});
    else set_status(HistoryStatus{HistoryState::NotRecording, outcome.error()});
    return outcome;
}

}  // namespace zarn
