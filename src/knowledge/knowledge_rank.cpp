/*
 * Scores FTS5 matches by BM25 through a custom auxiliary function, and keeps each passage's term
 * count in memory so rows need not be sized by FTS5. register_rank installs rank with the
 * PassageLengths as user data. On a query's first row, rank stores a QueryState with the mean
 * length and a snapshot of the table. load and add publish whole new tables atomically, so a
 * running query keeps the copy it started with.
 */
#include "knowledge/knowledge_rank.h"

#include <cmath>
#include <algorithm>
#include <cstring>

#include "knowledge/knowledge_terms.h"

namespace zarn::knowledge {

namespace {

// FTS5's own constants for bm25(), so the two rank alike.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What stays the same for every row of one query: the mean passage length, and the lengths
// known in memory as they were when the query began.
struct QueryState {
    double mean = 1;
    std::shared_ptr<const PassageLengths::Table> lengths;
};

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int count, sqlite3_value** values) {
    const int phrases = api->xPhraseCount(fts);
    const double* weights = nullptr;
    // Weights come only as one blob of exactly one double per phrase; a three-phrase query needs a
    // blob of three doubles.
    if (count == 1 && sqlite3_value_type(values[0]) == SQLITE_BLOB &&
        static_cast<size_t>(sqlite3_value_bytes(values[0])) == static_cast<size_t>(phrases) * sizeof(double))
        weights = static_cast<const double*>(sqlite3_value_blob(values[0]));
    if (!weights) {
        sqlite3_result_error(result, "zarn_rank: one weight per phrase is wanted", -1);
        return;
    }
    // Auxdata lives for one query, so the totals and the snapshot are read once per query, not
    // once per row.
    auto* state = static_cast<QueryState*>(api->xGetAuxdata(fts, 0));
    if (!state) {
        sqlite3_int64 rows = 0, tokens = 0;
        if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
            sqlite3_result_error(result, "zarn_rank: the index's totals cannot be read", -1);
            return;
        }
        state = new QueryState;
        // The mean number of terms per passage; an empty index falls back to 1 so that norm stays
        // finite.
        state->mean = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1.0;
        if (const auto* lengths = static_cast<const PassageLengths*>(api->xUserData(fts))) state->lengths = lengths->table();
        if (api->xSetAuxdata(fts, state, [](void* p) { delete static_cast<QueryState*>(p); }) != SQLITE_OK) {
            sqlite3_result_error_nomem(result);
            return;
        }
    }
    int length = 0;
    const sqlite3_int64 rowid = api->xRowid(fts);
    if (state->lengths && rowid >= 0 && static_cast<uint64_t>(rowid) < state->lengths->size())
        length = (*state->lengths)[static_cast<size_t>(rowid)];
    // Not known in memory (a passage newer than the query's copy): FTS5 is asked.
    if (length == 0 && api->xColumnSize(fts, -1, &length) != SQLITE_OK) {
        sqlite3_result_error(result, "zarn_rank: the passage's length cannot be read", -1);
        return;
    }
    // At the mean length norm is 1.2; twice the mean gives 1.2 * (0.25 + 1.5) = 2.1.
    const double norm = kK1 * (1 - kB + kB * static_cast<double>(length) / state->mean);
    double score = 0;
    for (int p = 0; p < phrases; ++p) {
        Fts5PhraseIter it;
        int column = 0, offset = 0;
        if (api->xPhraseFirst(fts, p, &it, &column, &offset) != SQLITE_OK) continue;
        double hits = 0;
        // Counts the phrase's instances in the row; FTS5 sets column negative once the iterator is
        // exhausted.
        for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++hits;
        // One hit at mean length adds weight * 2.2 / (1 + 1.2) = weight.
        if (hits > 0) score += weights[p] * hits * (kK1 + 1) / (hits + norm);
    }
    // Negated so that an ascending ORDER BY score lists the best rows first.
    sqlite3_result_double(result, -score);
}

}  // namespace

double phrase_weight(long long holding, long long total) {
    const double n = static_cast<double>(holding), all = static_cast<double>(total);
    // With 10 of 100 passages holding it, log(90.5 / 10.5) ≈ 2.15; with 60 of 100 the log is
    // negative and the floor applies.
    const double weight = std::log((all - n + 0.5) / (n + 0.5));
    // As bm25() does: a phrase most passages hold still weighs a little more than nothing.
    return weight > 0 ? weight : 1e-6;
}

Result<void> register_rank(sqlite3* db, const PassageLengths* lengths) {
    fts5_api* fts = find_fts5(db);
    if (!fts) return make_error("this SQLite has no FTS5");
    if (fts->xCreateFunction(fts, "zarn_rank", const_cast<PassageLengths*>(lengths), rank, nullptr) != SQLITE_OK)
        return make_error(sqlite3_errmsg(db));
    return ok_result();
}

void PassageLengths::load(sqlite3* db) {
    // FTS5 keeps each row's size as one varint per column; the table has one column.
    auto table = std::make_shared<Table>();
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, sz FROM passage_words_docsize", -1, &rows, nullptr) == SQLITE_OK) {
        while (sqlite3_step(rows) == SQLITE_ROW) {
            const sqlite3_int64 id = sqlite3_column_int64(rows, 0);
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(rows, 1));
            const int size = sqlite3_column_bytes(rows, 1);
            // SQLite's varints: big-endian groups of seven bits, the high bit saying more follow.
            uint64_t value = 0;
            for (int k = 0; k < size && k < 9; ++k) {
                // For example, bytes 0x81 0x05 give 1 * 128 + 5 = 133.
                value = (value << 7) | (bytes[k] & 0x7f);
                if (!(bytes[k] & 0x80)) break;
            }
            // Rowids outside 0..2^31 are skipped so the table cannot grow without bound; at
            // ranking their length stays 0 and FTS5 is asked.
            if (id < 0 || id > (int64_t{1} << 31)) continue;
            // Grows a quarter beyond the needed id so rising ids do not resize on every row; new
            // slots hold 0, not known.
            if (static_cast<size_t>(id) >= table->size()) table->resize(static_cast<size_t>(id) + 1 + table->size() / 4);
            (*table)[static_cast<size_t>(id)] = static_cast<uint16_t>(std::min<uint64_t>(value, 65535));
        }
    }
    sqlite3_finalize(rows);
    // Readers still holding the old table keep it alive until they drop it.
    std::atomic_store(&table_, std::shared_ptr<const Table>(std::move(table)));
}

void PassageLengths::add(const std::vector<std::pair<int64_t, size_t>>& lengths) {
    if (lengths.empty()) return;
    // A copy is edited, never the published table, which queries may be reading.
    auto table = std::make_shared<Table>(*std::atomic_load(&table_));
    for (const auto& [id, length] : lengths) {
        if (id < 0 || id > (int64_t{1} << 31)) continue;
        if (static_cast<size_t>(id) >= table->size()) table->resize(static_cast<size_t>(id) + 1 + table->size() / 4);
        (*table)[static_cast<size_t>(id)] = static_cast<uint16_t>(std::min<size_t>(length, 65535));
    }
    std::atomic_store(&table_, std::shared_ptr<const Table>(std::move(table)));
}

}  // namespace zarn::knowledge
