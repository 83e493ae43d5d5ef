#pragma once
// The terms of the knowledge index's words, as its own tokenizer makes them, and how many
// passages hold each.
//
// The index keeps each distinct term once (with its trigrams, so a part of a word finds the
// terms that hold it) and the number of passages that hold it, which a search weighs its words
// by. FTS5 can count a term's passages only by reading its whole list of them, so the counts are
// kept here instead, moved by every passage added or removed.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace zarn::knowledge {

// FTS5's own interface on `db`; null when this SQLite has no FTS5.
fts5_api* find_fts5(sqlite3* db);

// FTS5's unicode61 tokenizer with the index's options (diacritics removed), on one connection.
class Tokenizer {
  public:
    static Result<std::unique_ptr<Tokenizer>> open(sqlite3* db);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The terms of `text`, in order, repeats included.
    std::vector<std::string> terms(std::string_view text) const;
    // The same, without a string each: the terms one after another in `bytes`, their ends in
    // `ends` (both emptied first).
    void terms(std::string_view text, std::string& bytes, std::vector<size_t>& ends) const;

  private:
    Tokenizer() = default;
    struct Api;
    std::unique_ptr<Api> api_;
};

// Changes to the passages' term counts, gathered while passages come and go and written in one
// go with the batch that changed them.
class TermCounts {
  public:
    explicit TermCounts(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
    // A passage added (+1) or removed (-1): each distinct term of it counts once. Gives how
    // many terms it holds.
    size_t passage(std::string_view text, int sign);
    // Writes the changes into the terms table; a term no passage holds any more leaves it.
    Result<void> write(sqlite3* db);
    // Takes in another's changes (a file's, once it is in the batch).
    void merge(TermCounts&& other);
    void clear() { changes_.clear(); }
    bool empty() const { return changes_.empty(); }

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const Tokenizer& tokenizer_;
    std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> changes_;
    // Reused from passage to passage.
    std::string bytes_;
    std::vector<size_t> ends_;
    std::vector<std::string_view> distinct_;
};

// Counts every term again from the index itself (FTS5's vocabulary): after a folder's removal,
// and once for an index that has no counts yet. Reads the whole index.
Result<void> recount_terms(sqlite3* db);

}  // namespace zarn::knowledge
