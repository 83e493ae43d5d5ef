#pragma once
// The ranking of the knowledge index's word searches: BM25, with each phrase's weight (its
// inverse document frequency) given by the caller.
//
// FTS5's own bm25() finds those weights by walking every phrase's whole list of passages once per
// query before it ranks a single row, which on a large index costs as much as the ranking itself;
// the index already knows how many passages hold each term. Given the weights, a search can also
// be split by rowid ranges over several connections, each ranking its part the same way.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::knowledge {

// How many terms each passage holds, by rowid, kept in memory: FTS5 answers this for a row with a
// query of its own, which made up most of the cost of ranking a large match. Read from any
// thread; the indexer publishes what its batches add.
class PassageLengths {
  public:
    using Table = std::vector<uint16_t>;  // 0: not known
    std::shared_ptr<const Table> table() const { return std::atomic_load(&table_); }
    // Everything again, from the index's own record of them.
    void load(sqlite3* db);
    // Passages a committed batch added.
    void add(const std::vector<std::pair<int64_t, size_t>>& lengths);

  private:
    std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
};

// Registers `zarn_rank(table, weights)` on `db`: minus the row's BM25 score (lower is better, as
// with bm25()), `weights` a blob of one double per phrase of the query, in the query's order.
// Passage lengths come from `lengths` when it knows them (it outlives the connection).
Result<void> register_rank(sqlite3* db, const PassageLengths* lengths = nullptr);

// The weight of a phrase that `holding` of `total` passages hold, as FTS5's bm25() computes it.
double phrase_weight(long long holding, long long total);

}  // namespace zarn::knowledge
