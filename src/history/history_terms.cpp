/*
 * Connects SQLite's FTS5 C tokenizer API to C++ callbacks and builds, from a search string, both
 * the FTS5 query and the check that the index cannot do itself. Tokenizer::open finds the module's
 * API through a bound pointer, then creates and owns one tokenizer instance. run passes a plain
 * function pointer and its context to FTS5 through RunContext. search_words splits the query on
 * white space and tokenizes each word. index_query turns those words into quoted AND terms, while
 * Matcher and words_with_last_token rescan a message's text with the same tokenizer and stop as
 * soon as the answer is known.
 */
#include "history/history_terms.h"

#include <algorithm>
#include <sstream>

namespace zarn::history_terms {

namespace {

// FTS5 hands its callback a single void*, so this pair carries both the caller's function and the
// caller's context through it.
struct RunContext {
    bool (*callback)(void*, std::string_view, size_t, size_t);
    void* context;
};

// The int size and byte offsets from FTS5 are widened to size_t. start and end are byte positions
// in the text given to xTokenize.
int on_fts5_token(void* context, int /*flags*/, const char* token, int size, int start, int end) {
    const auto* run = static_cast<const RunContext*>(context);
    // Any code but SQLITE_OK stops the tokenizer; SQLITE_DONE says it was on purpose.
    return run->callback(run->context, std::string_view(token, static_cast<size_t>(size)), static_cast<size_t>(start),
                         static_cast<size_t>(end))
               ? SQLITE_OK
               : SQLITE_DONE;
}

// Builds an FTS5 string literal: each double quote inside is doubled, so a"b becomes "a""b".
std::string quoted(const std::string& piece) {
    std::string out = "\"";
    for (char c : piece) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

Result<Tokenizer> Tokenizer::open(sqlite3* db) {
    // The module hands out its API through a pointer bound to `SELECT fts5(?1)`.
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // If the full-text module is absent, either the prepare fails or the step never fills the
    // pointer, and api stays null.
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        (void)sqlite3_step(stmt);
    }
    // finalize runs whether or not the prepare succeeded, since it accepts a null statement.
    sqlite3_finalize(stmt);
    if (!api) return make_error("the full-text module of SQLite is missing");
    void* user_data = nullptr;
    Tokenizer out;
    // The tokenizer is looked up with the same name and arguments the table uses, so the tokens
    // produced here equal the index's tokens. If xCreate fails, instance_ stays null and the
    // destructor deletes nothing.
    if (api->xFindTokenizer(api, kTokenizer, &user_data, &out.methods_) != SQLITE_OK ||
        out.methods_.xCreate(user_data, const_cast<const char**>(kTokenizerArgs), static_cast<int>(std::size(kTokenizerArgs)),
                             &out.instance_) != SQLITE_OK)
        return make_error(std::string("the full-text tokenizer ") + kTokenizer + " is missing");
    return out;
}

Tokenizer::Tokenizer(Tokenizer&& other) noexcept : methods_(other.methods_), instance_(other.instance_) {
    // Clearing the source's instance keeps the moved-from object's destructor from deleting the
    // same tokenizer a second time.
    other.instance_ = nullptr;
}

Tokenizer::~Tokenizer() {
    if (instance_) methods_.xDelete(instance_);
}

// The return code of xTokenize is dropped, so a SQLITE_DONE from a callback that stopped early is
// not treated as a failure.
void Tokenizer::run(std::string_view text, Callback callback, void* context) const {
    RunContext run{callback, context};
    (void)methods_.xTokenize(instance_, &run, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                             &on_fts5_token);
}

std::vector<SearchWord> search_words(const Tokenizer& tokenizer, const std::string& query) {
    std::istringstream split(query);
    std::vector<SearchWord> out;
    for (std::string word; split >> word;) {
        SearchWord w;
        tokenizer.each(word, [&](std::string_view token, size_t start, size_t end) {
            w.tokens.emplace_back(token);
            // start and end are byte offsets into word, so the pieces keep the user's spelling.
            // For example, "Don't" gives the tokens "don" and "t" and the pieces "Don" and "t".
            w.pieces.push_back(word.substr(start, end - start));
            return true;
        });
        // A word of only punctuation yields no tokens and is dropped, so every kept word has at
        // least one token and one piece.
        if (!w.tokens.empty()) out.push_back(std::move(w));
    }
    return out;
}

// last needs one entry per word, in the same order. For "a.txt foo" with both entries Prefix, the
// query is "a" AND "txt"* AND "foo"*. A Not entry adds only the word's earlier pieces, and a
// Tokens entry with an empty list adds nothing for the last token.
std::string index_query(const std::vector<SearchWord>& words, const std::vector<LastToken>& last) {
    std::string out;
    auto add = [&](const std::string& term) { out += (out.empty() ? "" : " AND ") + term; };
    for (size_t w = 0; w < words.size(); ++w) {
        const auto& pieces = words[w].pieces;
        for (size_t t = 0; t + 1 < pieces.size(); ++t) add(quoted(pieces[t]));
        if (last[w].ask == LastToken::Ask::Prefix) add(quoted(pieces.back()) + "*");
        if (last[w].ask != LastToken::Ask::Tokens || last[w].tokens.empty()) continue;
        std::string any;
        // The listed whole tokens become one OR group, such as ("fooa" OR "foob").
        for (const auto& token : last[w].tokens) any += (any.empty() ? "(" : " OR ") + quoted(token);
        add(any + ")");
    }
    return out;
}

Matcher::Matcher(const Tokenizer& tokenizer, const std::vector<SearchWord>& words, std::vector<bool> checked)
    : tokenizer_(tokenizer), words_(words), checked_(std::move(checked)) {
    // longest_ starts at 1, so the ring built from longest_ - 1 slots never gets a negative size.
    for (size_t w = 0; w < words_.size(); ++w)
        if (checked_[w]) longest_ = std::max(longest_, words_[w].tokens.size());
}

bool Matcher::matches(std::string_view text) const {
    std::vector<bool> missing = checked_;
    // Each checked word counts once, and with no word checked every text matches.
    size_t left = static_cast<size_t>(std::count(missing.begin(), missing.end(), true));
    if (left == 0) return true;
    // The tokens before the current one, as many as the longest word needs, in a ring: token n
    // is at n % size.
    std::vector<std::string> before(longest_ - 1);
    size_t seen = 0;
    tokenizer_.each(text, [&](std::string_view token, size_t, size_t) {
        for (size_t w = 0; w < words_.size() && left > 0; ++w) {
            if (!missing[w]) continue;
            const auto& tokens = words_[w].tokens;
            const size_t earlier = tokens.size() - 1;
            // A word of n tokens needs n-1 tokens already seen before it. Its last token only has
            // to begin the current token, just as a prefix does in the index query.
            if (seen < earlier || !token.starts_with(tokens.back())) continue;
            bool side_by_side = true;
            for (size_t t = 0; t < earlier && side_by_side; ++t)
                side_by_side = before[(seen - earlier + t) % before.size()] == tokens[t];
            if (!side_by_side) continue;
            missing[w] = false;
            --left;
        }
        // The token is stored only after the words are checked, so it serves as an earlier token
        // only for later tokens. When every checked word has a single token, the ring is empty and
        // nothing is stored.
        if (!before.empty()) before[seen % before.size()].assign(token);
        ++seen;
        // Answering false stops the tokenizer once every checked word has been found.
        return left > 0;
    });
    return left == 0;
}

std::vector<bool> words_with_last_token(const Tokenizer& tokenizer, const std::vector<SearchWord>& words,
                                        std::string_view text) {
    // Unlike Matcher, this covers every word, looks only at each word's last token, and ignores
    // order and neighbours. It relies on each word having a token, as search_words ensures, and
    // stops once every word is held.
    std::vector<bool> held(words.size(), false);
    size_t left = words.size();
    tokenizer.each(text, [&](std::string_view token, size_t, size_t) {
        for (size_t w = 0; w < words.size(); ++w)
            if (!held[w] && token.starts_with(words[w].tokens.back())) {
                held[w] = true;
                --left;
            }
        return left > 0;
    });
    return held;
}

}  // namespace zarn::history_terms
