#pragma once
// What the history store's source files share, and nothing outside src/history/ includes: the
// prepared statement, the reasons a write is refused with, and how a row of each table is read.
#include <sqlite3.h>

#include "common/sqlite_statement.h"

#include <cstdint>
#include <string>

#include "history/history_store.h"

namespace zarn {

namespace history_sql {

using Statement = sql::Statement;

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
