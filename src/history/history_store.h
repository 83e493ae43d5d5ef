#pragma once
// Every conversation, as it happens, in SQLite (~/.zarn/history.db): the user's messages, each
// turn's visible answer, the tool calls with their arguments, status, output and duration, and
// errors. WAL journaling keeps everything written before a crash; full-text search runs on FTS5.
// The store is safe to use from any thread (one connection behind one lock); a database that
// cannot be opened is moved aside and a fresh one started, so the application always starts.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct HistoryMessage {
    std::string role;  // "user", "assistant", "tool" or "error"
    std::string content;
    // For tool rows.
    std::string tool_name;
    nlohmann::json tool_args;
    bool tool_success = true;
    int64_t duration_ms = 0;
    int64_t created_at = 0;
};

struct ConversationSummary {
    std::string id;
    std::string title;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t message_count = 0;
};

class HistoryStore {
public:
    // The database at `path`, opened (or created, or replaced when unreadable) at first use, so
    // an application that never records anything never touches the file.
    explicit HistoryStore(std::filesystem::path path);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens the database if that was not tried yet; whether it is usable.
    bool ok();
    const std::filesystem::path& path() const { return path_; }

    // Starts a conversation (its title: the first message, cut) and answers its id.
    Result<std::string> start(const std::string& first_message, int64_t now_ms);
    // Whether a conversation with this id exists.
    bool exists(const std::string& id);
    Result<void> append(const std::string& conversation_id, const HistoryMessage& message);

    // Newest first; `query` searches the messages (words and prefixes, any language); `before`
    // answers only conversations last updated before that time.
    Result<std::vector<ConversationSummary>> list(const std::string& query, size_t limit,
                                                  std::optional<int64_t> before);
    Result<std::pair<ConversationSummary, std::vector<HistoryMessage>>> get(const std::string& id);
    Result<void> remove(const std::string& id);
    Result<void> clear();

    // The schema version a fresh or migrated database has.
    static constexpr int kSchemaVersion = 2;

private:
    Result<void> open_locked();
    // Opens on first use; false when the history is not available.
    bool ready_locked();
    Result<void> migrate_locked();
    Result<void> exec_locked(const char* sql);

    std::filesystem::path path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool tried_ = false;
};

// A conversation as Markdown (headings per speaker, tool calls with their arguments and
// output) or as JSON.
std::string conversation_markdown(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages);
nlohmann::json conversation_json(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages);

}  // namespace zarn
