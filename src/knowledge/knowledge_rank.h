#pragma once
// The ranking of the knowledge index's word searches: BM25, with each phrase's weight (its
// inverse document frequency) given by the caller.
//
// FTS5's own bm25() finds those weights by walking every phrase's whole list of passages once per
// query before it ranks a single row, which on a large index costs as much as the ranking itself;
// the index already knows how many passages hold each term. Given the weights, a search can also
// be split by rowid ranges over several connections, each ranking its part the same way.
#include <sqlite3.h>

#include <vector>

#include "common/result.h"

namespace zarn::knowledge {

// Registers `zarn_rank(table, weights)` on `db`: minus the row's BM25 score (lower is better, as
// with bm25()), `weights` a blob of one double per phrase of the query, in the query's order.
Result<void> register_rank(sqlite3* db);

// The weight of a phrase that `holding` of `total` passages hold, as FTS5's bm25() computes it.
double phrase_weight(long long holding, long long total);

}  // namespace zarn::knowledge
