#pragma once
// A history search as the full-text index sees it, and the check of one message's text against
// it. The index records which messages hold a word but not where (it is a fraction of the size
// that way), so what needs positions is checked on the message itself, split into words by the
// index's own tokenizer: the order of the pieces of a search word the tokenizer splits ("a.txt",
// "don't"), and the words a search leaves out of its index query because many messages hold them.
// Only the history store's source files include this.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::history_terms {

// The tokenizer the full-text table was made with (history_schema.cpp names it the same way).
inline constexpr const char* kTokenizer = "unicode61";
inline constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "2"};

// The index's tokenizer, taken from a connection's full-text module.
class Tokenizer {
public:
    static Result<Tokenizer> open(sqlite3* db);
    ~Tokenizer();
    Tokenizer(Tokenizer&& other) noexcept;
    Tokenizer& operator=(Tokenizer&&) = delete;

    // Calls on_token(token as the index keeps it, its bytes in `text`) for each token of `text`
    // in order, until on_token answers false.
    template <class OnToken>
    void each(std::string_view text, OnToken&& on_token) const {
        run(text, [](void* context, std::string_view token, size_t start, size_t end) {
            return (*static_cast<OnToken*>(context))(token, start, end);
        }, &on_token);
    }

private:
    using Callback = bool (*)(void* context, std::string_view token, size_t start, size_t end);
    Tokenizer() = default;
    void run(std::string_view text, Callback callback, void* context) const;

    fts5_tokenizer methods_{};
    Fts5Tokenizer* instance_ = nullptr;
};

// One word of a search: the tokens the tokenizer splits it into, in order. A message holds it
// when it holds these tokens side by side, the last one as the start of a token.
struct SearchWord {
    std::vector<std::string> tokens;  // as the index keeps them (folded)
    std::vector<std::string> pieces;  // the same tokens as the search spelled them
};

// The words of a search, split where it has white space; words without a single token (only
// punctuation) are left out, as the index leaves them out of a query.
std::vector<SearchWord> search_words(const Tokenizer& tokenizer, const std::string& query);

// How the index is asked for the last token of a word.
struct LastToken {
    enum class Ask { Prefix, Tokens, Not } ask = Ask::Prefix;
    // For Tokens: every token of the index the last token starts. The index answers a prefix by
    // gathering every message any of its tokens is in before it answers the first one; asked for
    // the tokens themselves, it answers them newest first as they are read.
    std::vector<std::string> tokens;
};

// The index query for `words`: every token but the last of each word as a whole token, and the
// last one as `last` says. Each is quoted, so nothing the user typed is read as query syntax.
// Empty when that leaves nothing to ask for.
std::string index_query(const std::vector<SearchWord>& words, const std::vector<LastToken>& last);

// Checks messages for the words `checked` marks: each of them, its tokens side by side.
class Matcher {
public:
    Matcher(const Tokenizer& tokenizer, const std::vector<SearchWord>& words, std::vector<bool> checked);
    bool matches(std::string_view text) const;

private:
    const Tokenizer& tokenizer_;
    const std::vector<SearchWord>& words_;
    std::vector<bool> checked_;
    size_t longest_ = 1;  // the most tokens a checked word has
};

// For each word, whether the last of its tokens starts a token of `text`.
std::vector<bool> words_with_last_token(const Tokenizer& tokenizer, const std::vector<SearchWord>& words,
                                        std::string_view text);

}  // namespace zarn::history_terms
