// Listing and full-text search over the read-only connection; a newer search stops an older one
// that is still running.
#include "history/history_store.h"

#include <atomic>
#include <optional>
#include <sstream>

#include "common/utf8.h"
#include "history/history_sql.h"

namespace zarn {

using namespace history_sql;

namespace {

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

}  // namespace zarn
