/*
 * Finds SQLite's FTS5 interface, wraps its unicode61 tokenizer so text splits into the same terms
 * the index stores, and keeps how many passages hold each term in the terms table. Tokenizer::open
 * must succeed before a TermCounts is built over it. TermCounts::passage gathers signed changes in
 * memory, merge folds in another's, and write applies them in sorted order, dropping rows whose
 * count falls to zero or below. recount_terms instead rebuilds the table from passage_terms with
 * one walk over both sorted lists.
 */
#include "knowledge/knowledge_terms.h"

#include <algorithm>

#include "common/sqlite_statement.h"

namespace zarn::knowledge {

using sql::exec;
using sql::Statement;

// The tokenizer's function table as FTS5 hands it out, and the instance xCreate made; instance
// stays null unless creation succeeded, which the destructor checks.
struct Tokenizer::Api {
    fts5_tokenizer methods{};
    Fts5Tokenizer* instance = nullptr;
};

fts5_api* find_fts5(sqlite3* db) {
    fts5_api* fts = nullptr;
    sqlite3_stmt* find = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &find, nullptr) != SQLITE_OK) return nullptr;
    // The fts5() SQL function fills the bound "fts5_api_ptr" pointer when the statement steps; if
    // it never runs, fts stays null.
    sqlite3_bind_pointer(find, 1, &fts, "fts5_api_ptr", nullptr);
    sqlite3_step(find);
    sqlite3_finalize(find);
    // Interfaces older than version 2 are refused as if FTS5 were absent.
    return fts && fts->iVersion >= 2 ? fts : nullptr;
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::open(sqlite3* db) {
    fts5_api* fts = find_fts5(db);
    if (!fts) return make_error("this SQLite has no FTS5");
    std::unique_ptr<Tokenizer> out(new Tokenizer());
    out->api_ = std::make_unique<Api>();
    void* context = nullptr;
    // context receives the tokenizer's own data, which xCreate needs next.
    if (fts->xFindTokenizer(fts, "unicode61", &context, &out->api_->methods) != SQLITE_OK)
        return make_error("FTS5 has no unicode61 tokenizer");
    // The same arguments as the passages' table is made with.
    const char* args[] = {"remove_diacritics", "2"};
    if (out->api_->methods.xCreate(context, args, 2, &out->api_->instance) != SQLITE_OK) {
        // Reset so the destructor never hands xDelete an instance that was not made.
        out->api_->instance = nullptr;
        return make_error("the unicode61 tokenizer cannot be made");
    }
    return out;
}

Tokenizer::~Tokenizer() {
    if (api_ && api_->instance) api_->methods.xDelete(api_->instance);
}

std::vector<std::string> Tokenizer::terms(std::string_view text) const {
    std::vector<std::string> out;
    if (text.empty()) return out;
    auto each = [](void* context, int flags, const char* token, int size, int, int) -> int {
        // Colocated tokens share the previous token's position; skipping them keeps one term per
        // position.
        if (!(flags & FTS5_TOKEN_COLOCATED)) static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<size_t>(size));
        return SQLITE_OK;
    };
    // FTS5_TOKENIZE_DOCUMENT tokenizes as when a row is stored, so these terms match the index's.
    api_->methods.xTokenize(api_->instance, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each);
    return out;
}

// Example: "Café au lait" gives bytes "cafeaulait" and ends {4, 6, 10}, each end marking where a
// term stops.
void Tokenizer::terms(std::string_view text, std::string& bytes, std::vector<size_t>& ends) const {
    bytes.clear();
    ends.clear();
    if (text.empty()) return;
    struct Out {
        std::string& bytes;
        std::vector<size_t>& ends;
    } out{bytes, ends};
    auto each = [](void* context, int flags, const char* token, int size, int, int) -> int {
        auto* o = static_cast<Out*>(context);
        if (!(flags & FTS5_TOKEN_COLOCATED)) {
            o->bytes.append(token, static_cast<size_t>(size));
            o->ends.push_back(o->bytes.size());
        }
        return SQLITE_OK;
    };
    api_->methods.xTokenize(api_->instance, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each);
}

// Example: "the cat the" with sign -1 lowers "cat" and "the" by one each and returns 3, since the
// count returned includes repeats.
size_t TermCounts::passage(std::string_view text, int sign) {
    tokenizer_.terms(text, bytes_, ends_);
    distinct_.clear();
    size_t start = 0;
    for (size_t end : ends_) {
        // These views point into bytes_, which must stay unchanged until the loop below has copied
        // every new term.
        distinct_.emplace_back(bytes_.data() + start, end - start);
        start = end;
    }
    std::sort(distinct_.begin(), distinct_.end());
    // Sorting then unique leaves each term once, so a word repeated in one passage still moves its
    // count by one.
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    for (std::string_view term : distinct_) {
        // The transparent Hash and std::equal_to<> let a string_view look up the map, so a string
        // is built only for a term not yet present.
        if (auto it = changes_.find(term); it != changes_.end()) it->second += sign;
        else changes_.emplace(std::string(term), sign);
    }
    return ends_.size();
}

void TermCounts::merge(TermCounts&& other) {
    // With nothing gathered yet, a swap takes the other's map whole and leaves it ours, which is
    // empty.
    if (changes_.empty()) {
        changes_.swap(other.changes_);
        return;
    }
    for (auto& [term, change] : other.changes_) {
        if (auto it = changes_.find(term); it != changes_.end()) it->second += change;
        else changes_.emplace(term, change);
    }
    other.changes_.clear();
}

Result<void> TermCounts::write(sqlite3* db) {
    Statement add(db, "INSERT INTO terms(term, docs) VALUES (?1, ?2) ON CONFLICT(term) DO UPDATE SET docs = docs + excluded.docs");
    Statement drop(db, "DELETE FROM terms WHERE term = ?1 AND docs <= 0");
    if (!add || !drop) return make_error(add ? drop.error() : add.error());
    // In the index's order: the terms' tree takes sorted inserts far faster than scattered ones.
    std::vector<const std::pair<const std::string, int64_t>*> sorted;
    sorted.reserve(changes_.size());
    for (const auto& entry : changes_)
        if (entry.second != 0) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
        const std::string& term = entry->first;
        const int64_t change = entry->second;
        // The upsert adds the change to an existing count, or inserts the change itself as the
        // count, which can be negative.
        if (add.bind(1, term).bind(2, change).step() != SQLITE_DONE) return make_error(add.error());
        add.reset();
        // Only a negative change can bring a count to zero or below, so only then is the row
        // checked for removal.
        if (change < 0) {
            if (drop.bind(1, term).step() != SQLITE_DONE) return make_error(drop.error());
            drop.reset();
        }
    }
    // Changes are cleared only after every row is written; on an error they all stay.
    changes_.clear();
    return ok_result();
}

// Example: passage_terms {a:2, b:1} against terms {a:2, c:5}: a matches and is skipped, b sorts
// before c and goes into set, then held runs out and c's id goes into gone.
Result<void> recount_terms(sqlite3* db) {
    // Both lists come sorted the same way (bytewise), so one walk through them tells new terms,
    // changed counts and terms no passage holds any more.
    std::vector<std::pair<std::string, int64_t>> set;
    std::vector<int64_t> gone;
    {
        Statement held(db, "SELECT term, doc FROM passage_terms ORDER BY term");
        Statement known(db, "SELECT id, term, docs FROM terms ORDER BY term");
        if (!held || !known) return make_error(held ? known.error() : held.error());
        bool more_held = held.step() == SQLITE_ROW, more_known = known.step() == SQLITE_ROW;
        while (more_held || more_known) {
            // An exhausted side counts as the larger one, so leftover held rows are all added and
            // leftover known rows all dropped.
            const int order = !more_held ? 1 : !more_known ? -1 : held.text(0).compare(known.text(1));
            if (order < 0 || (order == 0 && held.integer(1) != known.integer(2))) set.emplace_back(held.text(0), held.integer(1));
            else if (order > 0) gone.push_back(known.integer(0));
            if (order <= 0) more_held = held.step() == SQLITE_ROW;
            if (order >= 0) more_known = known.step() == SQLITE_ROW;
        }
    }
    // Unlike write, the conflict branch replaces the count rather than adding to it.
    Statement add(db, "INSERT INTO terms(term, docs) VALUES (?1, ?2) ON CONFLICT(term) DO UPDATE SET docs = excluded.docs");
    Statement drop(db, "DELETE FROM terms WHERE id = ?1");
    if (!add || !drop) return make_error(add ? drop.error() : add.error());
    for (const auto& [term, docs] : set) {
        if (add.bind(1, term).bind(2, docs).step() != SQLITE_DONE) return make_error(add.error());
        add.reset();
    }
    for (int64_t id : gone) {
        if (drop.bind(1, id).step() != SQLITE_DONE) return make_error(drop.error());
        drop.reset();
    }
    return ok_result();
}

}  // namespace zarn::knowledge
