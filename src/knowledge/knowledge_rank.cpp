#include "knowledge/knowledge_rank.h"

#include <cmath>
#include <cstring>

#include "knowledge/knowledge_terms.h"

namespace zarn::knowledge {

namespace {

// FTS5's own constants for bm25(), so the two rank alike.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int count, sqlite3_value** values) {
    const int phrases = api->xPhraseCount(fts);
    const double* weights = nullptr;
    if (count == 1 && sqlite3_value_type(values[0]) == SQLITE_BLOB &&
        static_cast<size_t>(sqlite3_value_bytes(values[0])) == static_cast<size_t>(phrases) * sizeof(double))
        weights = static_cast<const double*>(sqlite3_value_blob(values[0]));
    if (!weights) {
        sqlite3_result_error(result, "zarn_rank: one weight per phrase is wanted", -1);
        return;
    }
    // The mean passage length is the same for every row of the query: asked once, kept aside.
    auto* mean = static_cast<double*>(api->xGetAuxdata(fts, 0));
    if (!mean) {
        sqlite3_int64 rows = 0, tokens = 0;
        if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
            sqlite3_result_error(result, "zarn_rank: the index's totals cannot be read", -1);
            return;
        }
        mean = static_cast<double*>(sqlite3_malloc(sizeof(double)));
        if (!mean) {
            sqlite3_result_error_nomem(result);
            return;
        }
        *mean = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1.0;
        if (api->xSetAuxdata(fts, mean, sqlite3_free) != SQLITE_OK) {
            sqlite3_result_error_nomem(result);
            return;
        }
    }
    int length = 0;
    if (api->xColumnSize(fts, -1, &length) != SQLITE_OK) {
        sqlite3_result_error(result, "zarn_rank: the passage's length cannot be read", -1);
        return;
    }
    const double norm = kK1 * (1 - kB + kB * static_cast<double>(length) / (*mean > 0 ? *mean : 1.0));
    double score = 0;
    for (int p = 0; p < phrases; ++p) {
        Fts5PhraseIter it;
        int column = 0, offset = 0;
        if (api->xPhraseFirst(fts, p, &it, &column, &offset) != SQLITE_OK) continue;
        double hits = 0;
        for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++hits;
        if (hits > 0) score += weights[p] * hits * (kK1 + 1) / (hits + norm);
    }
    sqlite3_result_double(result, -score);
}

}  // namespace

double phrase_weight(long long holding, long long total) {
    const double n = static_cast<double>(holding), all = static_cast<double>(total);
    const double weight = std::log((all - n + 0.5) / (n + 0.5));
    // As bm25() does: a phrase most passages hold still weighs a little more than nothing.
    return weight > 0 ? weight : 1e-6;
}

Result<void> register_rank(sqlite3* db) {
    fts5_api* fts = find_fts5(db);
    if (!fts) return make_error("this SQLite has no FTS5");
    if (fts->xCreateFunction(fts, "zarn_rank", nullptr, rank, nullptr) != SQLITE_OK) return make_error(sqlite3_errmsg(db));
    return ok_result();
}

}  // namespace zarn::knowledge
