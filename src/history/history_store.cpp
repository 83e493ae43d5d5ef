/*
 * Creates conversations, adds messages into each conversation's tree, reads, deletes and clears
 * them, turns rows into structs, and cleans titles. Every store operation shown here opens the
 * database first through ensure_open and answers the unavailable() error when that fails. Writes
 * use db_ under mutex_, and reads use reader_ under read_mutex_. Only start and append pass their
 * outcome through noted, which sets the status to Ok on success and to NotRecording with the error
 * on failure. append_locked runs the parent lookup, the insert, the conversation update and the
 * parent's chosen child as one transaction that is rolled back on any failure.
 */
#include "history/history_store.h"

#include "common/clock.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/random.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "history/history_sql.h"

namespace zarn {

using nlohmann::json;
using namespace history_sql;

namespace {

// The most a title keeps, counted as utf8_prefix counts; start first bounds the raw message at
// sixteen times this, 1280, before cleaning it.
constexpr size_t kTitleChars = 80;

}  // namespace

namespace history_sql {

// Reads positions 0 to 5 in kSummaryColumns order, so a change to that list must change these
// indexes.
ConversationSummary summary_from(const Statement& row) {
    // Titles recorded before they were cleaned are cleaned on the way out.
    return ConversationSummary{row.text(0),    clean_title(row.text(1)), row.integer(2),
                               row.integer(3), row.integer(4),           row.integer(5)};
}

// Reads positions 0 to 13 in kMessageColumns order.
HistoryMessage message_from(const Statement& row) {
    HistoryMessage m;
    m.id = row.integer(0);
    m.parent_id = row.integer(1);  // NULL reads as 0
    m.role = row.text(2);
    m.content = row.text(3);
    m.tool_name = row.text(4);
    auto args = read_json(row.text(5));
    // Arguments that do not parse become an empty object.
    m.tool_args = args ? *args : json::object();
    m.tool_success = row.integer(6) != 0;
    m.duration_ms = row.integer(7);
    m.created_at = row.integer(8);
    // attachments keeps its default empty array unless the stored text parses to an array.
    if (auto attached = read_json(row.text(9)); attached && attached->is_array()) m.attachments = std::move(*attached);
    m.provider = row.text(10);
    m.model = row.text(11);
    // Usage is present when either token column is set, and the unset one then reads as 0: input
    // 120 with output NULL gives {120, 0}.
    if (!row.null(12) || !row.null(13)) m.usage = TokenUsage{row.integer(12), row.integer(13)};
    return m;
}

}  // namespace history_sql

HistoryStore::HistoryStore(std::filesystem::path path, HistoryStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

HistoryStore::~HistoryStore() {
    // Each connection is closed only if it was opened.
    if (reader_) sqlite3_close_v2(reader_);
    if (db_) sqlite3_close_v2(db_);
}

json history_status_json(const HistoryStatus& status) {
    // Any state other than Ok and Unavailable maps to "notRecording".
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
    // The compare and the assignment happen inside status_.with, so a repeated identical status
    // neither logs nor calls on_status.
    const bool changed = status_.with([&](HistoryStatus& current) {
        if (current == status) return false;
        current = status;
        return true;
    });
    if (!changed) return;
    // A change to Unavailable is announced through on_status but not logged.
    if (status.state == HistoryState::NotRecording)
        log_line("the conversation history is not recording: " + status.reason);
    else if (status.state == HistoryState::Ok)
        log_line("the conversation history is recording again");
    // on_status runs after status_.with has returned.
    if (options_.on_status) options_.on_status(status);
}

Error HistoryStore::unavailable() const {
    const std::string reason = status_.copy().reason;
    // The reason follows a colon only when there is one.
    return make_error("The conversation history is not available" + (reason.empty() ? "" : ": " + reason));
}

Result<void> HistoryStore::exec_locked(const char* sql) {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
        // Keeps the primary code from an extended one: SQLITE_IOERR_WRITE, 778, becomes 778 & 0xff
        // = 10, SQLITE_IOERR.
        failed_code_ = rc & 0xff;
        // sqlite3_exec's own message is preferred and must be released with sqlite3_free; the
        // connection's last error stands in when there is none.
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_result();
}

Result<std::string> HistoryStore::start(const std::string& first_message, int64_t at) {
    if (!ensure_open()) return unavailable();
    // The random hex keeps two conversations started in the same millisecond apart.
    const std::string id = "conv_" + std::to_string(at) + "_" + secure_random_hex(4);
    // Cleaned before it is cut, so a title keeps its visible characters; a bounded piece of a
    // long message is enough for that.
    const std::string title(utf8_prefix(clean_title(utf8_prefix(first_message, 16 * kTitleChars)), kTitleChars));
    // The lambda releases mutex_ before noted runs, so on_status is called with no store lock
    // held.
    Result<std::string> outcome = [&]() -> Result<std::string> {
        std::lock_guard<std::mutex> lock(mutex_);
        // A read-only file is refused with its reason, which noted turns into NotRecording.
        if (read_only_) return make_error(read_only_reason_);
        // ?3 is bound once and fills both created_at and updated_at.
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
    // False covers a missing conversation and a statement that failed to prepare alike.
    return find && find.bind(1, id).step() == SQLITE_ROW;
}

Result<int64_t> HistoryStore::append(const std::string& conversation_id, const HistoryMessage& m) {
    if (!ensure_open()) return unavailable();
    Result<int64_t> outcome = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // A parent_id of 0 means the message goes under the leaf, not that it starts a new root.
        return append_locked(conversation_id, m, m.parent_id == 0);
    }();
    return noted(std::move(outcome));
}

Result<int64_t> HistoryStore::append_locked(const std::string& conversation_id, const HistoryMessage& m,
                                            bool under_leaf) {
    if (read_only_) return make_error(read_only_reason_);
    // A created_at of 0 means now.
    const int64_t at = m.created_at ? m.created_at : unix_time_ms();
    // The write lock is taken before the leaf is read, so no other writer can move the leaf
    // between the read and the insert. A failure here returns at once, since no transaction began.
    ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
    // Rolls back and ignores the rollback's own failure, so the first error is the one reported.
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
        // An empty conversation with no leaf gives NULL, which reads as 0, so its first message
        // becomes a root with parent 0.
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
    // All three statements are prepared before any of them runs, so a prepare failure leaves
    // nothing changed.
    if (!insert || !touch || !choose) return give_up(sqlite3_errmsg(db_));
    // Content, provider and model go through utf8_lossy; role and tool_name are bound as given.
    insert.bind(1, conversation_id).bind(2, m.role).bind(3, utf8_lossy(m.content)).bind(4, at);
    // Null arguments are stored as "{}" and non-array attachments as "[]". Dumping with replace
    // keeps invalid UTF-8 inside the JSON from throwing.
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
    // Without usage both columns are NULL, which message_from reads back as no usage.
    if (m.usage) insert.bind(13, m.usage->input_tokens).bind(14, m.usage->output_tokens);
    else insert.bind_null(13).bind_null(14);
    if (insert.step() != SQLITE_DONE) return give_up(sqlite3_errmsg(db_));
    // Read under mutex_ inside the transaction, so the id is this insert's.
    const int64_t id = sqlite3_last_insert_rowid(db_);
    // The conversation's count goes up by one, its leaf becomes the new message, and a parent's
    // chosen_child points at it so a later descent follows the newest child.
    if (touch.bind(1, conversation_id).bind(2, at).bind(3, id).step() != SQLITE_DONE ||
        (parent != 0 && choose.bind(1, parent).bind(2, id).step() != SQLITE_DONE))
        return give_up(sqlite3_errmsg(db_));
    ZARN_TRY(exec_locked("COMMIT"));
    return id;
}

Result<std::pair<ConversationSummary, std::vector<HistoryMessage>>> HistoryStore::get(const std::string& id) {
    if (!ensure_open()) return unavailable();
    // Reading uses its own connection and lock, so it does not wait for a write.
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
    // Any step result other than SQLITE_DONE ends the loop with an error, and the rows read so far
    // are dropped.
    if (rc != SQLITE_DONE) return make_error(rows.error());
    return out;
}

// The outcome is returned without going through noted, so it never changes the status.
Result<void> HistoryStore::remove(const std::string& id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    Statement del(db_, "DELETE FROM conversations WHERE id = ?1");
    if (!del || del.bind(1, id).step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
    // The delete succeeds even when no row matched, so the change count tells whether the id was
    // held.
    if (sqlite3_changes(db_) == 0) return make_error("No conversation with id " + id);
    return ok_result();
}

Result<void> HistoryStore::clear() {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    // Both statements run in one sqlite3_exec, which stops at the first failing one. The FTS5
    // 'optimize' command then merges the full-text index of messages_fts.
    return exec_locked("DELETE FROM conversations; INSERT INTO messages_fts(messages_fts) VALUES('optimize');");
}

Result<std::set<std::string>> HistoryStore::attachment_ids_in_use() {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(read_mutex_);
    // Rows with an empty list are skipped in SQL rather than parsed.
    Statement rows(reader_, "SELECT attachments FROM messages WHERE attachments <> '[]'");
    if (!rows) return make_error(rows.error());
    std::set<std::string> ids;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        auto attached = read_json(rows.text(0));
        // Lists that do not parse, and records without a string id, are skipped rather than
        // failing the scan; the set drops duplicate ids.
        if (!attached || !attached->is_array()) continue;
        for (const json& record : *attached)
            if (record.is_object() && record.contains("id") && record["id"].is_string()) ids.insert(record["id"].get<std::string>());
    }
    if (rc != SQLITE_DONE) return make_error(rows.error());
    return ids;
}

namespace {

// Characters that draw nothing yet change how the text around them reads: the bidi embeddings,
// overrides, isolates and marks, and the zero-width spaces and joiners.
bool invisible_format_character(char32_t c) {
    return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string clean_title(std::string_view raw) {
    // Invalid UTF-8 is replaced first, so the walk below only sees decodable text.
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_decode_at(text, i);
        // A length of 0 is taken as 1, so the loop always moves forward.
        const size_t length = ch.length ? ch.length : 1;
        const char32_t c = ch.code_point;
        // Each break becomes one space, so "a\r\nb" becomes "a  b" with two spaces. Tab, LF and CR
        // are tested before the control test, which would otherwise drop them.
        const bool line_break = c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
        // C0 controls, DEL and the C1 range 0x80 to 0x9F.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (line_break) out += ' ';
        else if (!control && !invisible_format_character(c)) out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace zarn
