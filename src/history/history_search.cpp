// Listing and full-text search over the read-only connection; a newer search stops an older one
// that is still running.
//
// A search answers the conversations, last updated first, that hold a message matching every
// word. Rather than gathering every matching message and ordering their conversations (which
// takes seconds when most messages match), it walks the conversations last updated first and,
// beside them, the matching messages newest first, and stops once it has as many as asked for:
// a conversation holds no match once the messages read are older than its first one. Messages
// are mostly written in the order of time, so a common word is answered from the newest few
// hundred messages, and a rare one from its few matches. A conversation taken up again long
// after it began has its own older messages checked rather than every match since then read.
//
// The full-text index answers a prefix by gathering every message any token it starts is in
// before it answers the first one: for a prefix most messages hold ("the") that costs far more
// than the search itself. So the index is asked for the tokens a prefix stands for, one by one
// (listed from its vocabulary), which it answers newest first as it reads them; and a word many
// of the newest messages hold (a fifth or more) is left out of the index query and checked on
// the text of the messages the walk reads, which often hold it. Should every word be common and those checks
// run long (the messages holding every word are not common), the search starts again with every
// word asked of the index.
//
// The index keeps no positions, so the order of the tokens of one search word ("a.txt") is
// checked on the text of the messages that hold them all.
#include "history/history_store.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "common/utf8.h"
#include "history/history_sql.h"
#include "history/history_terms.h"

namespace zarn {

using namespace history_sql;
using namespace history_terms;

namespace {

// How many virtual machine steps a search takes between two looks at whether a newer search
// wants it to stop: often enough to stop within a millisecond or so, rarely enough to cost
// nothing measurable.
constexpr int kSearchProgressSteps = 100;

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

// How many of the newest messages show which words are common, the fewest that are worth
// looking at (below that, the index answers every word), the share of them (in percent) that
// makes a word common, and how much of each message is looked at.
constexpr int64_t kSampleMessages = 100;
constexpr int kSampleFloor = 20;
constexpr int kCommonPercent = 20;
constexpr int64_t kSampleChars = 4096;
// How many messages a walk that reads every message may check on their text before the search
// asks the index for every word after all.
constexpr size_t kCheckBudget = 2000;
// How many messages of the stream may be read on the way to a conversation's first message, per
// message it has, before its messages are checked on their text instead.
constexpr double kReadInstead = 1;
// The most tokens of the index a word's last token may stand for and still be asked for one by
// one rather than as a prefix.
constexpr size_t kMostTokens = 32;

constexpr const char* kReplaced = "The search was replaced by a newer one.";

Error step_error(sqlite3* db, int rc) { return make_error(rc == SQLITE_INTERRUPT ? kReplaced : sqlite3_errmsg(db)); }

// For each word, whether it is common: the last of its tokens starts a token in at least
// kCommonPercent of the newest messages.
Result<std::vector<bool>> common_words(sqlite3* db, const Tokenizer& tokenizer, const std::vector<SearchWord>& words) {
    Statement newest(db, "SELECT substr(content, 1, ?1) FROM messages ORDER BY id DESC LIMIT ?2");
    if (!newest) return make_error(newest.error());
    newest.bind(1, kSampleChars).bind(2, kSampleMessages);
    std::vector<int> holding(words.size(), 0);
    int messages = 0;
    int rc;
    while ((rc = newest.step()) == SQLITE_ROW) {
        ++messages;
        const std::vector<bool> held = words_with_last_token(tokenizer, words, newest.blob(0));
        for (size_t w = 0; w < words.size(); ++w) holding[w] += held[w] ? 1 : 0;
    }
    if (rc != SQLITE_DONE) return step_error(db, rc);
    std::vector<bool> common(words.size(), false);
    if (messages >= kSampleFloor)
        for (size_t w = 0; w < words.size(); ++w) common[w] = holding[w] * 100 >= messages * kCommonPercent;
    return common;
}

// One search: the conversations walked last updated first, beside the matching messages read
// newest first.
class Walk {
public:
    // `query` asks the index (empty: every message is read); `check`, when given, is what each
    // message read must also pass on its text; `everything` checks every word on a message's
    // text. At most `budget` messages are checked on their text.
    Walk(sqlite3* db, const std::string& query, const Matcher* check, const Matcher& everything, size_t budget)
        : db_(db),
          stream_(db, query.empty() ? "SELECT id, conversation_id FROM messages ORDER BY id DESC"
                                    : "SELECT rowid, (SELECT conversation_id FROM messages WHERE id = messages_fts.rowid) "
                                      "FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC"),
          content_(db, "SELECT content FROM messages WHERE id = ?1"),
          older_(db, "SELECT content FROM messages WHERE conversation_id = ?1 AND id < ?2 ORDER BY id DESC"),
          first_(db, "SELECT min(id) FROM messages WHERE conversation_id = ?1"),
          check_(check),
          everything_(everything),
          budget_(budget) {
        if (stream_ && !query.empty()) stream_.bind(1, query);
    }

    // The conversations last updated before `before` that hold a match, last updated first, at
    // most `limit`; nullopt when the checks ran over their budget.
    Result<std::optional<std::vector<ConversationSummary>>> run(size_t limit, std::optional<int64_t> before);

private:
    // Reads the next message; answers the conversation it adds to those known to hold a match,
    // or "" when it adds none.
    Result<std::string> next();
    // Whether a conversation of `messages` messages, not known to hold a match, holds one.
    Result<bool> holds(const std::string& id, int64_t messages);
    // Whether a message of the conversation older than those read matches, checked on the text.
    Result<bool> holds_older(const std::string& id);
    // Counts a check on a message's text; false once they ran over their budget.
    bool count_check() {
        if (++checks_ <= budget_) return true;
        done_ = true;
        return false;
    }

    sqlite3* db_;
    Statement stream_, content_, older_, first_;
    const Matcher* check_;
    const Matcher& everything_;
    size_t budget_;
    size_t checks_ = 0;
    // The stream: the last message it gave, and whether it ended.
    int64_t position_ = std::numeric_limits<int64_t>::max();
    bool done_ = false;
    // The conversations known to hold a match, and those answered already.
    std::unordered_set<std::string> holding_, shown_;
};

Result<std::string> Walk::next() {
    const int rc = stream_.step();
    if (rc == SQLITE_DONE) done_ = true;
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? Result<std::string>(std::string()) : step_error(db_, rc);
    position_ = stream_.integer(0);
    std::string conversation = stream_.text(1);
    if (conversation.empty() || holding_.count(conversation)) return std::string();
    if (check_) {
        if (!count_check()) return std::string();
        content_.reset();
        const int found = content_.bind(1, position_).step();
        if (found != SQLITE_ROW) return found == SQLITE_DONE ? Result<std::string>(std::string()) : step_error(db_, found);
        if (!check_->matches(content_.blob(0))) return std::string();
    }
    holding_.insert(conversation);
    return conversation;
}

Result<bool> Walk::holds(const std::string& id, int64_t messages) {
    // Its messages are all at or after its first one: once the stream is past that, it holds none.
    first_.reset();
    const int rc = first_.bind(1, id).step();
    if (rc != SQLITE_ROW) return step_error(db_, rc);
    if (first_.null(0)) return false;
    const int64_t first = first_.integer(0);
    if (position_ < first) {
        // Every match as new as its first message was read, so it holds none. One more is read
        // all the same: a walk that keeps passing conversations the matches are all older than
        // (a rare word) soon reads them all, and then takes the rest in their order.
        if (!done_) ZARN_TRY(next());
        return false;
    }
    // A conversation taken up again after a long time began far back: the stream is read on
    // towards its first message for a while (what it reads serves the conversations after this
    // one too), and should that not reach it, its own older messages are checked on their text.
    const size_t most = static_cast<size_t>(kReadInstead * static_cast<double>(messages));
    for (size_t read = 0; !done_ && position_ >= first; ++read) {
        if (read == most) return holds_older(id);
        auto added = next();
        if (!added) return make_error(added.error());
        if (*added == id) return true;
    }
    return false;
}

Result<bool> Walk::holds_older(const std::string& id) {
    older_.reset();
    older_.bind(1, id).bind(2, position_);
    int rc;
    while ((rc = older_.step()) == SQLITE_ROW) {
        if (!count_check()) return false;
        if (everything_.matches(older_.blob(0))) return true;
    }
    if (rc != SQLITE_DONE) return step_error(db_, rc);
    return false;
}

Result<std::optional<std::vector<ConversationSummary>>> Walk::run(size_t limit, std::optional<int64_t> before) {
    using Answer = std::optional<std::vector<ConversationSummary>>;
    if (!stream_ || !content_ || !older_ || !first_) return make_error(sqlite3_errmsg(db_));
    Statement conversations(db_, (std::string("SELECT ") + kSummaryColumns + " FROM conversations" +
                                  (before ? " WHERE updated_at < ?1" : "") + " ORDER BY updated_at DESC, rowid DESC")
                                     .c_str());
    if (!conversations) return make_error(conversations.error());
    if (before) conversations.bind(1, *before);
    std::vector<ConversationSummary> out;
    while (out.size() < limit && !done_) {
        const int rc = conversations.step();
        if (rc == SQLITE_DONE) return Answer(std::move(out));
        if (rc != SQLITE_ROW) return step_error(db_, rc);
        ConversationSummary summary = summary_from(conversations);
        bool holding = holding_.count(summary.id) > 0;
        if (!holding) {
            auto found = holds(summary.id, summary.message_count);
            if (!found) return make_error(found.error());
            holding = *found;
        }
        if (holding) {
            shown_.insert(summary.id);
            out.push_back(std::move(summary));
        }
    }
    if (checks_ > budget_) return Answer();
    if (out.size() == limit) return Answer(std::move(out));
    // The stream ended: every conversation that holds a match and was not walked yet is known,
    // and follows in its order.
    Statement one(db_, (std::string("SELECT ") + kSummaryColumns +
                        ", rowid FROM conversations WHERE id = ?1 AND (?2 IS NULL OR updated_at < ?2)").c_str());
    if (!one) return make_error(one.error());
    std::vector<std::pair<ConversationSummary, int64_t>> rest;
    for (const std::string& id : holding_) {
        if (shown_.count(id)) continue;
        one.reset();
        one.bind(1, id);
        if (before) one.bind(2, *before);
        const int rc = one.step();
        if (rc == SQLITE_ROW) rest.emplace_back(summary_from(one), one.integer(6));
        else if (rc != SQLITE_DONE) return step_error(db_, rc);
    }
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
        return a.first.updated_at != b.first.updated_at ? a.first.updated_at > b.first.updated_at : a.second > b.second;
    });
    for (auto& [summary, rowid] : rest) {
        if (out.size() == limit) break;
        out.push_back(std::move(summary));
    }
    return Answer(std::move(out));
}

// The tokens of the index that start with `prefix`, when there are no more than kMostTokens;
// nullopt when there are more.
Result<std::optional<std::vector<std::string>>> index_tokens(sqlite3* db, const std::string& prefix) {
    // No byte of UTF-8 text is 0xFF, so every token that starts with the prefix sorts before this.
    Statement tokens(db, "SELECT term FROM messages_fts_terms WHERE term >= ?1 AND term < ?2");
    if (!tokens) return make_error(tokens.error());
    tokens.bind(1, prefix).bind(2, prefix + '\xff');
    std::vector<std::string> out;
    int rc;
    while ((rc = tokens.step()) == SQLITE_ROW) {
        if (out.size() == kMostTokens) return std::optional<std::vector<std::string>>();
        out.push_back(tokens.text(0));
    }
    if (rc != SQLITE_DONE) return step_error(db, rc);
    return std::optional<std::vector<std::string>>(std::move(out));
}

// A search of the messages (see the top of this file).
Result<std::vector<ConversationSummary>> search_messages(sqlite3* db, const std::string& query, size_t limit,
                                                         std::optional<int64_t> before) {
    auto tokenizer = Tokenizer::open(db);
    if (!tokenizer) return make_error(tokenizer.error());
    const std::vector<SearchWord> words = search_words(*tokenizer, query);
    // Only punctuation: the index finds nothing for it.
    if (words.empty()) return std::vector<ConversationSummary>{};
    auto common = common_words(db, *tokenizer, words);
    if (!common) return make_error(common.error());
    // How the index is asked for each word's last token; a common word is only looked up should
    // the index be asked for every word after all.
    std::vector<LastToken> asked(words.size());
    auto look_up = [&](size_t w) -> Result<bool> {
        auto tokens = index_tokens(db, words[w].tokens.back());
        if (!tokens) return make_error(tokens.error());
        if (*tokens) asked[w] = LastToken{LastToken::Ask::Tokens, std::move(**tokens)};
        // False: no message holds the word, so none holds every word.
        return !*tokens || !asked[w].tokens.empty();
    };
    for (size_t w = 0; w < words.size(); ++w) {
        if ((*common)[w]) continue;
        auto held = look_up(w);
        if (!held) return make_error(held.error());
        if (!*held) return std::vector<ConversationSummary>{};
    }
    const Matcher everything(*tokenizer, words, std::vector<bool>(words.size(), true));
    for (const bool all_asked : {false, true}) {
        // A common word is left out of the index query and checked on the text, as is the order
        // of a word's tokens.
        std::vector<LastToken> last = asked;
        std::vector<bool> checked(words.size());
        bool left_out = false;
        for (size_t w = 0; w < words.size(); ++w) {
            if (all_asked && (*common)[w]) {
                auto held = look_up(w);
                if (!held) return make_error(held.error());
                if (!*held) return std::vector<ConversationSummary>{};
                last[w] = asked[w];
            }
            if (!all_asked && (*common)[w]) last[w] = LastToken{LastToken::Ask::Not, {}};
            checked[w] = last[w].ask == LastToken::Ask::Not || words[w].tokens.size() > 1;
            left_out = left_out || last[w].ask == LastToken::Ask::Not;
        }
        const Matcher matcher(*tokenizer, words, checked);
        const bool check = std::find(checked.begin(), checked.end(), true) != checked.end();
        // Only a walk that reads every message has its checks counted: one that reads what the
        // index answers checks no more messages than some word the index was asked for holds.
        const std::string asked_of_index = index_query(words, last);
        Walk walk(db, asked_of_index, check ? &matcher : nullptr, everything,
                  asked_of_index.empty() ? kCheckBudget : std::numeric_limits<size_t>::max());
        auto found = walk.run(limit, before);
        if (!found) return make_error(found.error());
        if (*found) return std::move(**found);
        if (!left_out) break;
    }
    // Asking the index for every word leaves no check with a budget to run over.
    return make_error("the search could not finish");
}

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
    const std::string text = utf8_lossy(query);
    const bool search = text.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
    // Announced before waiting for the read connection, so a search still running there stops
    // and this one runs next.
    const uint64_t serial = search ? ++search_serial_ : 0;
    if (search && search_hook_) search_hook_(SearchStep::Asked);

    std::lock_guard<std::mutex> lock(read_mutex_);
    if (!search) {
        Statement select(reader_, (std::string("SELECT ") + kSummaryColumns +
                                   " FROM conversations WHERE ?1 IS NULL OR updated_at < ?1"
                                   " ORDER BY updated_at DESC, rowid DESC LIMIT ?2")
                                      .c_str());
        if (!select) return make_error(select.error());
        if (before) select.bind(1, *before);
        select.bind(2, static_cast<int64_t>(limit));
        std::vector<ConversationSummary> out;
        int rc;
        while ((rc = select.step()) == SQLITE_ROW) out.push_back(summary_from(select));
        if (rc != SQLITE_DONE) return make_error(select.error());
        return out;
    }
    if (search_serial_.load() != serial) return make_error(kReplaced);
    SearchRun run{serial, &search_serial_, &search_hook_};
    sqlite3_progress_handler(reader_, kSearchProgressSteps, &HistoryStore::on_search_progress, &run);
    // One read transaction, so every statement of the search sees the history as it was when it
    // began.
    auto begun = sql::exec(reader_, "BEGIN");
    Result<std::vector<ConversationSummary>> out =
        begun ? search_messages(reader_, text, limit, before) : Result<std::vector<ConversationSummary>>(make_error(begun.error()));
    // Ended with the handler off, so a newer search cannot cut the COMMIT short and leave the
    // transaction open for the next one.
    sqlite3_progress_handler(reader_, 0, nullptr, nullptr);
    if (begun && !sql::exec(reader_, "COMMIT")) (void)sql::exec(reader_, "ROLLBACK");
    // Stopped anywhere (preparing a statement runs some too), it says why.
    if (!out && search_serial_.load() != serial) return make_error(kReplaced);
    return out;
}

}  // namespace zarn
