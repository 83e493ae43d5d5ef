// The meaning side of KnowledgeIndex: which embedder is in use, the background embedding of
// passages, and the nearest passages to a query's vector.
#include "knowledge/knowledge_vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/sqlite_statement.h"
#include "common/utf8.h"
#include "knowledge/knowledge_index.h"

namespace zarn::knowledge {

using nlohmann::json;
using sql::exec;
using sql::Statement;

// Sums the squares in double so many float terms lose less precision, then divides by the norm.
// For example {3, 4} has norm 5 and becomes {0.6, 0.8}. A zero vector comes back unchanged, so its
// dot product with any query is 0 and nearest drops it.
std::vector<float> unit_vector(std::vector<float> v) {
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    norm = std::sqrt(norm);
    if (norm > 0)
        for (float& x : v) x = static_cast<float>(x / norm);
    return v;
}

// Asks the configured source for its embedder on every call. With none configured, the result has
// an empty model and a reason, which meaning_json reports as "off" and embed_pending treats as
// nothing to do.
Embedder KnowledgeIndex::current_embedder() const {
    Embedder embedder = options_.embedder ? options_.embedder() : Embedder{{}, {}, {}, "no embeddings are set up", {}};
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A different model string is what marks a settings change. Resetting meaning_ clears any
        // error and retry time and marks embedding as due again.
        if (embedder.model != meaning_.model) {
            // Another provider or model: its vectors are wanted, and the old failure is moot.
            meaning_ = Meaning{embedder.model, {}, true, {}};
            changed = true;
        }
    }
    // The wake-up happens after the scope has released mutex_, so poke is never called while this
    // call holds it.
    if (changed) poke();
    return embedder;
}

// True only when the index is not paused, the current model has not settled, and any retry delay
// set after a failure has run out.
bool KnowledgeIndex::embedding_due(std::chrono::steady_clock::time_point now) const {
    return !paused_ && meaning_.due && now >= meaning_.retry_at;
}

// One stored row for the model is enough, and LIMIT 1 stops the scan at the first. With no reader
// connection open the answer is false.
bool KnowledgeIndex::has_vectors(const std::string& model) const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!reader_) return false;
    Statement any(reader_, "SELECT 1 FROM passage_vectors WHERE model = ?1 LIMIT 1");
    return any && any.bind(1, model).step() == SQLITE_ROW;
}

// Counts start at 0 and stay 0 when no reader is open. With no error, 40 of 100 passages embedded
// gives "embedding" and 100 of 100 gives "ready"; an error gives "failed" whatever the counts.
json KnowledgeIndex::meaning_json(const Embedder& embedder, const std::string& error) const {
    json out{{"embedded", 0}, {"total", 0}};
    if (embedder.model.empty()) {
        out["state"] = "off";
        out["reason"] = embedder.why_not;
        return out;
    }
    out["model"] = embedder.name;
    out["label"] = embedder.label;
    if (reader_) {
        Statement total(reader_, "SELECT COUNT(*) FROM passages");
        if (total && total.step() == SQLITE_ROW) out["total"] = total.integer(0);
        Statement embedded(reader_, "SELECT COUNT(*) FROM passage_vectors WHERE model = ?1");
        if (embedded && embedded.bind(1, embedder.model).step() == SQLITE_ROW) out["embedded"] = embedded.integer(0);
    }
    if (!error.empty()) {
        out["state"] = "failed";
        out["reason"] = error;
    } else {
        out["state"] = out["embedded"] < out["total"] ? "embedding" : "ready";
    }
    return out;
}

// Works in batches of kEmbedBatch until none are missing, a stop is requested, the index pauses or
// has changed files, or a batch fails. Each pass reads under db_mutex_, calls the embedder with no
// lock held, then writes under db_mutex_ again in one transaction.
void KnowledgeIndex::embed_pending(const std::stop_token& stop) {
    const Embedder embedder = current_embedder();
    // Records the outcome only if the model is still the current one. Success clears due, so
    // embedding_due turns false. Failure keeps due set and moves retry_at out by embed_retry, so
    // the work is not retried at once.
    auto settle = [&](const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (meaning_.model != embedder.model) return;  // the settings changed meanwhile
        meaning_.error = error;
        if (error.empty()) {
            meaning_.due = false;
        } else {
            meaning_.retry_at = std::chrono::steady_clock::now() + options_.embed_retry;
        }
    };
    // No model, or no embed function, counts as success: nothing is due until current_embedder
    // sees another model.
    if (embedder.model.empty() || !embedder.embed) return settle({});
    bool pruned = false;
    // The width is learned from a stored vector's blob length divided by sizeof(float) (6144 bytes
    // gives 1536), or else from the first batch. Every later batch must match it.
    size_t dimensions = 0;
    auto last_update = std::chrono::steady_clock::now();
    for (;;) {
        if (stop.stop_requested()) return;
        {
            // Changed files come first; the embedding carries on after their pass.
            std::lock_guard<std::mutex> lock(mutex_);
            // Returning without settle leaves due set, so embedding resumes on a later call.
            if (paused_ || !dirty_.empty()) return;
        }
        std::vector<int64_t> ids;
        std::vector<std::string> texts;
        {
            std::lock_guard<std::mutex> lock(db_mutex_);
            if (!db_) return;
            if (!dimensions) {
                Statement stored(db_, "SELECT length(vector) FROM passage_vectors WHERE model = ?1 LIMIT 1");
                if (stored && stored.bind(1, embedder.model).step() == SQLITE_ROW) dimensions = static_cast<size_t>(stored.integer(0)) / sizeof(float);
            }
            Statement missing(db_, "SELECT p.id, p.text FROM passages p WHERE NOT EXISTS (SELECT 1 FROM passage_vectors v WHERE "
                                   "v.passage_id = p.id AND v.model = ?1) ORDER BY p.id LIMIT ?2");
            if (!missing) return settle("the index cannot be read: " + missing.error());
            missing.bind(1, embedder.model).bind(2, static_cast<int64_t>(kEmbedBatch));
            while (missing.step() == SQLITE_ROW) {
                ids.push_back(missing.integer(0));
                // Each text is cut by utf8_prefix to kEmbedChars before it is sent; the stored
                // passage keeps its full text.
                texts.emplace_back(utf8_prefix(missing.text(1), kEmbedChars));
            }
        }
        // ORDER BY p.id with LIMIT takes the lowest ids first. An empty batch means every passage
        // already has a vector for this model.
        if (ids.empty()) return settle({});
        // The request runs with no lock held: searches and the list go on meanwhile.
        auto vectors = embedder.embed(texts, kBatchDeadline, stop);
        // A stop during the request discards the answer and records nothing.
        if (stop.stop_requested()) return;
        // Vectors are matched to ids by position, so a count mismatch would put vectors on the
        // wrong passages. The check against dimensions catches a model whose width changed.
        if (vectors && vectors->size() != ids.size()) vectors = make_error("the answer holds the wrong number of vectors");
        if (vectors && dimensions && vectors->front().size() != dimensions)
            vectors = make_error("the answer's vectors have " + std::to_string(vectors->front().size()) + " values where earlier ones had " +
                                 std::to_string(dimensions));
        if (!vectors) {
            log_line("knowledge: embeddings: " + vectors.error());
            return settle(vectors.error());
        }
        dimensions = vectors->front().size();
        {
            std::lock_guard<std::mutex> lock(db_mutex_);
            // If BEGIN fails, the batch is dropped without settling; its passages stay missing and
            // are asked for again next time.
            if (!db_ || !exec(db_, "BEGIN")) return;
            // One model's vectors are kept: those of a provider no longer chosen go once the new
            // one answers.
            if (!pruned) {
                Statement prune(db_, "DELETE FROM passage_vectors WHERE model != ?1");
                if (prune) prune.bind(1, embedder.model).step();
                // pruned is set after the first attempt whether or not the delete ran, so the
                // prune is tried at most once per call.
                pruned = true;
            }
            // A passage replaced while its batch was out gets no vector of the old text.
            Statement add(db_, "INSERT OR REPLACE INTO passage_vectors(passage_id, model, vector) SELECT ?1, ?2, ?3 "
                               "WHERE EXISTS (SELECT 1 FROM passages WHERE id = ?1)");
            // The loop does nothing if the insert failed to prepare. Each vector is scaled to unit
            // length before it is stored, so the dot product in nearest is the cosine.
            for (size_t i = 0; add && i < ids.size(); ++i) {
                const std::vector<float> v = unit_vector(std::move((*vectors)[i]));
                add.bind(1, ids[i]).bind(2, embedder.model).bind_blob(3, v.data(), v.size() * sizeof(float));
                add.step();
                // reset lets the same prepared statement run again with the next bindings.
                add.reset();
            }
            (void)exec(db_, "COMMIT");
        }
        // Progress is announced at most about once a second rather than after every batch.
        if (std::chrono::steady_clock::now() - last_update > std::chrono::seconds(1)) {
            announce();
            last_update = std::chrono::steady_clock::now();
        }
    }
}

// Returns up to kNearest passage ids by descending dot product, ties going to the smaller id. The
// query is not normalised here, so scores are cosines only for a unit-length query.
Result<std::vector<int64_t>> KnowledgeIndex::nearest(const std::string& model, const std::vector<float>& query,
                                                     const std::string& folder) const {
    // Brute force over the stored vectors: a few hundred thousand dot products at most.
    Statement rows(reader_, folder.empty() ? "SELECT passage_id, vector FROM passage_vectors WHERE model = ?1"
                                           : "SELECT v.passage_id, v.vector FROM passage_vectors v JOIN passages p ON p.id = "
                                             "v.passage_id JOIN files f ON f.id = p.file_id WHERE v.model = ?1 AND f.folder = ?2");
    if (!rows) return make_error("the index cannot be read: " + rows.error());
    rows.bind(1, model);
    // With a folder, the joins keep only passages of files in that folder.
    if (!folder.empty()) rows.bind(2, folder);
    std::vector<std::pair<float, int64_t>> scored;
    const size_t bytes = query.size() * sizeof(float);
    std::vector<float> v(query.size());
    bool mismatch = false;
    while (rows.step() == SQLITE_ROW) {
        const std::string_view blob = rows.blob(1);
        // Rows whose blob length differs from the query's are skipped. Only when nothing scored
        // and something was skipped is this an error, so an empty folder gives an empty list.
        if (blob.size() != bytes) {
            mismatch = true;
            continue;
        }
        std::memcpy(v.data(), blob.data(), bytes);
        float dot = 0;
        for (size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
        // A passage at a right angle to the query (or beyond) shares nothing with it.
        if (dot > 0) scored.emplace_back(dot, rows.integer(0));
    }
    if (scored.empty() && mismatch) return make_error("the query's vector and the passages' differ in length");
    // Only the best keep entries are put in order; of 5000 scored rows, just the top 100 are
    // sorted.
    const size_t keep = std::min(scored.size(), kNearest);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::vector<int64_t> out;
    for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
    return out;
}

}  // namespace zarn::knowledge
