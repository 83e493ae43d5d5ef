#pragma once
// Every conversation, as it happens, in SQLite (~/.zarn/history.db): the user's messages, each
// turn's visible answer, the tool calls with their arguments, status, output and duration, and
// errors. WAL journaling keeps everything written before a crash; full-text search runs on FTS5.
//
// Threads: the store is safe to use from any thread. Recording goes through one connection behind
// one lock; listing, searching and reading a conversation go through a second, read-only
// connection behind a lock of their own, so a search never holds up a run that wants to record
// (WAL lets the two connections work at once). A newer search stops an older one that is still
// running; listings without a query never stop each other.
//
// Failures: only a file SQLite reports as damaged or not a database is moved aside (and a fresh
// history started). A database that stays locked past the busy timeout or cannot be opened is
// left as it is and the history is unavailable until the application starts again. One written
// by a newer version is opened for reading only and never changed. An older one is migrated in
// place, with a copy of the file kept beside it until the migration has committed, and compacted
// once when the migration freed much of it. Writes that fail (a read-only file, a full disk) are
// reported through the status, which the page shows.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"

namespace zarn {

// The tokens a provider reported for one answer (every request of its run together).
struct TokenUsage {
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;

    bool operator==(const TokenUsage&) const = default;
};

// A conversation is a tree: editing a message or answering it again adds a sibling beside the
// earlier version, and the conversation shows one branch, from a root down to its leaf.
struct HistoryMessage {
    int64_t id = 0;         // given by the store
    int64_t parent_id = 0;  // 0: a first message of the conversation
    std::string role;       // "user", "assistant", "tool" or "error"
    std::string content;
    // For tool rows.
    std::string tool_name;
    nlohmann::json tool_args;
    bool tool_success = true;
    int64_t duration_ms = 0;
    int64_t created_at = 0;
    // For user rows: the records of the message's attachments ({id, name, mimeType, size, kind,
    // ...}), an empty list when it has none.
    nlohmann::json attachments = nlohmann::json::array();
    // For assistant rows: who wrote the answer, and what it cost when the provider said.
    std::string provider;
    std::string model;
    std::optional<TokenUsage> usage;
};

struct ConversationSummary {
    std::string id;
    std::string title;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t message_count = 0;
    int64_t leaf_id = 0;  // the last message of the branch shown; 0 while it has none
};

enum class HistoryState {
    Ok,
    // The database could not be opened (locked by another program, unreadable directory):
    // nothing is recorded or listed until the application starts again.
    Unavailable,
    // The database is open but its last write failed (read-only file, disk full or failing), or
    // it was written by a newer version and is only read: new messages are being lost.
    NotRecording,
};

struct HistoryStatus {
    HistoryState state = HistoryState::Ok;
    std::string reason;  // why, in words the user reads; empty when all is well

    bool operator==(const HistoryStatus&) const = default;
};

// {"state": "ok" | "unavailable" | "notRecording", "reason": text}
nlohmann::json history_status_json(const HistoryStatus& status);

// What a search may be: longer ones are refused with a clear error rather than left to run for
// minutes and take memory in proportion.
constexpr size_t kMaxSearchChars = 512;
constexpr size_t kMaxSearchTerms = 32;

struct HistoryStoreOptions {
    // How long a locked database is retried before the store gives up on it.
    int busy_timeout_ms = 5000;
    // Called with the new status whenever it changes, on the thread whose open or write changed
    // it, with no lock of the store held.
    std::function<void(const HistoryStatus&)> on_status;
};

class HistoryStore {
public:
    // The database at `path`, opened (or created, or replaced when damaged) at first use, so an
    // application that never records anything never touches the file.
    explicit HistoryStore(std::filesystem::path path, HistoryStoreOptions options = {});
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens the database if that was not tried yet; whether it is usable.
    bool ok();
    const std::filesystem::path& path() const { return path_; }
    // Whether the history is open and recording, and why not; opens it first if needed.
    HistoryStatus status();

    // Starts a conversation (its title: the first message, cut and cleaned) and answers its id.
    Result<std::string> start(const std::string& first_message, int64_t now_ms);
    // Whether a conversation with this id exists.
    bool exists(const std::string& id);
    // Adds a message under `message.parent_id`, or under the conversation's leaf when that is 0;
    // the new message becomes the leaf. Answers its id.
    Result<int64_t> append(const std::string& conversation_id, const HistoryMessage& message);
    // Edits a user's message: a sibling with the new text (and the same attachments) is added
    // beside it and becomes the leaf; the earlier version and its answers stay. Answers the
    // sibling's id.
    Result<int64_t> edit_message(const std::string& conversation_id, int64_t message_id, const std::string& text,
                                 int64_t now_ms);
    // Shows the branch through `message_id`: the leaf becomes its newest descendant along the
    // children chosen last (so switching to a sibling shows that sibling's whole branch).
    // Answers the new leaf.
    Result<int64_t> set_leaf(const std::string& conversation_id, int64_t message_id);
    // The messages from the root down to `message_id`, in order: what a model answering that
    // message is given.
    Result<std::vector<HistoryMessage>> path_to(const std::string& conversation_id, int64_t message_id);

    // Newest first; `query` searches the messages (words and prefixes, any language; at most
    // kMaxSearchChars characters and kMaxSearchTerms words); `before` answers only conversations
    // last updated before that time. A search (non-empty query) that a newer search replaces
    // while it runs answers an error.
    Result<std::vector<ConversationSummary>> list(const std::string& query, size_t limit,
                                                  std::optional<int64_t> before);
    // A conversation with every message of every branch, parents before their children.
    Result<std::pair<ConversationSummary, std::vector<HistoryMessage>>> get(const std::string& id);
    // Deletes a conversation; an id the history does not hold is an error.
    Result<void> remove(const std::string& id);
    Result<void> clear();
    // Removes a message nothing answers yet (one that was taken back); the leaf moves to its
    // parent.
    Result<void> remove_message(const std::string& conversation_id, int64_t message_id);
    // The ids of every attachment some recorded message carries.
    Result<std::set<std::string>> attachment_ids_in_use();

    // The schema version a fresh or migrated database has.
    static constexpr int kSchemaVersion = 5;

    // For tests: where a search stands. The hook is called on the searching thread, with no lock
    // held when the search was just asked for, and with the read connection's lock held every
    // hundred or so steps while it runs, so a test can hold a search open for as long as it needs.
    enum class SearchStep { Asked, Running };
    // Set before the store is shared between threads.
    void set_search_hook(std::function<void(SearchStep)> hook) { search_hook_ = std::move(hook); }

private:
    // Opens both connections on first use (taking the write lock only that first time) and
    // announces the status that opening found; false when the history is unavailable.
    bool ensure_open();
    // The first open, under the write lock: the status it leads to goes to `status`.
    bool ready_locked(HistoryStatus& status);
    // Opens the writing connection: SQLITE_OK, or the primary result code of the failure with
    // its text in `why`.
    int open_locked(std::string& why);
    // The file's PRAGMA user_version.
    Result<void> schema_version_locked(int64_t& version);
    Result<void> migrate_locked(int64_t current);
    // Copies the file beside itself before a migration changes it; removed once it committed.
    Result<void> keep_copy_locked(const std::filesystem::path& copy);
    // Rewrites an upgraded file without the pages its migration freed, into the pages a new file
    // has; a failure leaves the file as it was, and is only logged.
    void compact_locked();
    Result<void> exec_locked(const char* sql);
    // `under_leaf`: the parent is the conversation's leaf, not message.parent_id.
    Result<int64_t> append_locked(const std::string& conversation_id, const HistoryMessage& message, bool under_leaf);
    Result<int64_t> descend_locked(int64_t message_id);
    Result<void> choose_path_locked(int64_t leaf_id);
    Error unavailable() const;
    // Records how a write went in the status (announcing a change); passes the outcome on.
    template <class T>
    Result<T> noted(Result<T> outcome);
    void set_status(HistoryStatus status);

    static int on_search_progress(void* context);

    std::filesystem::path path_;
    HistoryStoreOptions options_;
    // The writing connection and everything about opening it.
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    // The primary result code of the last statement exec_locked saw fail, for opening to tell a
    // damaged file from a locked one.
    int failed_code_ = SQLITE_OK;
    // The file opened for reading only: recording is not even tried, and writes answer why.
    bool read_only_ = false;
    std::string read_only_reason_;
    // The file was written by a newer version of the schema, and opened for reading only.
    bool newer_ = false;
    // 0: not tried yet, 1: open, 2: unavailable. Set once, under the write lock, after both
    // connections are in place, so a reader that sees 1 may use them.
    std::atomic<int> open_state_{0};
    // The reading connection: set with the writing one and unchanged after that; used under
    // read_mutex_.
    std::mutex read_mutex_;
    sqlite3* reader_ = nullptr;
    // Every search takes the next number; a running search whose number is no longer the
    // newest stops.
    std::atomic<uint64_t> search_serial_{0};
    std::function<void(SearchStep)> search_hook_;
    Guarded<HistoryStatus> status_;
};

// {"inputTokens", "outputTokens"}
nlohmann::json token_usage_json(const TokenUsage& usage);

// The messages from the root to `leaf_id` (given in the store's order, parents first).
std::vector<HistoryMessage> branch_to(const std::vector<HistoryMessage>& messages, int64_t leaf_id);

// A conversation as Markdown (the branch shown: headings per speaker, tool calls with their
// arguments and output) or as JSON (the whole tree, with the leaf and the tokens in all).
// `attachment_files` maps attachment ids to the paths (relative to the Markdown file) their
// files were written to; an attachment without one is named as not available.
std::string conversation_markdown(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages,
                                  const std::map<std::string, std::string>& attachment_files = {});
nlohmann::json conversation_json(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages);

// A title as lists may show it: line breaks and tabs become spaces; other control characters,
// the invisible bidi controls (which could make a title read backwards or hide text) and
// zero-width characters are removed.
std::string clean_title(std::string_view text);

}  // namespace zarn
