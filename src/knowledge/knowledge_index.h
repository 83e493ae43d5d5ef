#pragma once
// The user's knowledge folders, indexed on this machine in ~/.zarn/knowledge.db and kept up to
// date while the application runs.
//
// The database holds the folders (with their include and exclude globs), one row per file (size,
// modification time, content hash, the error that kept it out) and the files' passages, with two
// full-text table over them: words ranked by BM25. The words' distinct terms are kept once more
// with their trigrams, so a part of a word or of a code identifier finds the whole terms that
// hold it, and those are searched when the words as typed find too little. A search fuses the
// rankings (reciprocal rank fusion).
//
// When the chosen provider offers embeddings, passages are embedded in the background too (in
// batches, once the files are up to date) and kept as unit-length float32 vectors per passage
// and model; a search then embeds its query and fuses the passages' cosine ranking with the
// other two. When the query cannot be embedded (offline, no key), the words alone answer and
// the answer says so.
//
// One background thread, at the lowest CPU priority, does all the indexing: a file is read again
// only when its size or modification time changed, and its passages are replaced only when its
// content changed; files that went away leave the index. inotify tells it what changed; changes
// are gathered for a second, so an editor's burst of saves costs one pass. When the system's
// watch limit is reached, folders are rescanned every few minutes instead, and the list says so.
//
// Thread-safety: every public member may be called from any thread. Searches read through a
// connection of their own, so they never wait for the indexer's writes.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "knowledge/knowledge_rank.h"
#include "knowledge/knowledge_terms.h"

namespace zarn::knowledge {

// Where embeddings come from, asked anew before each use (the settings may have changed).
struct Embedder {
    std::string model;    // what vectors are stored under ("openai:text-embedding-3-small"); empty: none
    std::string name;     // the model as the user names it
    std::string label;    // who answers: "OpenAI", "Gemini", "local model server"
    std::string why_not;  // when `model` is empty: a plain phrase saying why
    // The vectors of `texts`, in order; the request fails past the deadline.
    std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>& texts,
                                                          std::chrono::milliseconds deadline, const std::stop_token& stop)>
        embed;
};

struct IndexOptions {
    std::filesystem::path database;  // ~/.zarn/knowledge.db
    // "knowledge:progress" {folder, done, total} and "knowledge:update" (the list). From the
    // indexer's thread, never under a lock.
    std::function<void(const std::string& event, const nlohmann::json& payload)> on_event;
    // How long changes are gathered before a pass, and how often folders are rescanned when they
    // cannot all be watched.
    std::chrono::milliseconds settle{1000};
    std::chrono::milliseconds rescan_interval{std::chrono::minutes(5)};
    // None: lexical search alone.
    std::function<Embedder()> embedder;
    // A ranked search over more passages than this is split by rowid across the machine's cores.
    int64_t split_above = 20000;
    // How long after a failed embeddings request the indexer tries again.
    std::chrono::milliseconds embed_retry{std::chrono::minutes(5)};
};

struct SearchHit {
    std::string path;
    std::string folder;
    int line_start = 0;
    int line_end = 0;
    int page = 0;
    double score = 0;
    std::string text;
};

struct SearchResult {
    std::vector<SearchHit> hits;
    bool meaning = false;  // the passages' vectors took part
    std::string note;      // why not, when embeddings are set up but the query's failed
};

class KnowledgeIndex {
  public:
    explicit KnowledgeIndex(IndexOptions options);
    ~KnowledgeIndex();
    KnowledgeIndex(const KnowledgeIndex&) = delete;
    KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;

    // Opens the database, when there is one, and starts the indexer, which brings every folder
    // up to date. The first folder added creates the database.
    Result<void> start();
    void stop();

    // {paused, search ("lexical" or "fused"), meaning: {state ("off", "failed", "embedding" or
    // "ready"), reason?, model?, label?, embedded, total}, watching, note?, folders: [{path,
    // state, files, passages, bytes, updatedAt, errorCount, errors: [{path, error}], include,
    // exclude}]}
    nlohmann::json list() const;
    Result<void> add_folder(const std::string& path, std::vector<std::string> include, std::vector<std::string> exclude);
    Result<void> remove_folder(const std::string& path);
    void set_paused(bool paused);

    // The best passages for `query`, from one folder or all.
    Result<SearchResult> search(const std::string& query, size_t limit, const std::string& folder = "") const;

    // Waits until the indexer has nothing left to do (tests).
    bool wait_idle(std::chrono::milliseconds limit) const;

  private:
    struct Folder {
        std::string path;
        std::vector<std::string> include, exclude;
        std::string state = "indexing";
        int64_t updated_at = 0;
    };
    Result<void> open();
    void run(std::stop_token stop);
    void index_folder(const std::string& folder, const std::stop_token& stop);
    Result<void> index_file(const std::string& folder, const std::filesystem::path& file, int64_t size, int64_t mtime);
    // Wakes the indexer's sleep: a folder was added, a pause ended, or it is to stop.
    void poke() const;
    void unwatch_folder(const std::string& folder);
    void read_notices();
    void announce();
    void emit(const std::string& name, const nlohmann::json& payload) const;
    // The embedder now; a model other than the last one's wants a new embedding pass.
    Embedder current_embedder() const;
    bool embedding_due(std::chrono::steady_clock::time_point now) const;  // under mutex_
    // Embeds passages that have no vector of the current model yet, batch by batch, until none
    // is left, a request fails, files changed or indexing is paused.
    void embed_pending(const std::stop_token& stop);
    // The passages nearest to a unit-length query vector, best first (under reader_mutex_).
    Result<std::vector<int64_t>> nearest(const std::string& model, const std::vector<float>& query, const std::string& folder) const;
    // Under reader_mutex_; `error` is the last embeddings request's failure.
    nlohmann::json meaning_json(const Embedder& embedder, const std::string& error) const;
    bool has_vectors(const std::string& model) const;
    // For each word, an FTS5 group of the phrases of whole terms that hold its parts (under
    // reader_mutex_), and in `phrases` each group's phrases; words with a part no term holds are
    // left out.
    std::vector<std::string> partial_groups(const std::vector<std::string>& words, std::vector<std::vector<std::string>>& phrases) const;
    // The best passages for an FTS5 query, as (minus BM25 score, passage id), best first; the
    // query's phrases weigh `weights`. Unranked, the first matches in the index's order. Under
    // reader_mutex_.
    std::vector<std::pair<double, int64_t>> rank_words(const std::string& match, const std::vector<double>& weights,
                                                       const std::string& folder, bool ranked, int64_t total) const;
    // Counts the passages of a file as gone from the terms' counts (before they are deleted).
    void uncount_passages(int64_t file);
    // Commits the open batch with the term counts when they are due (always when `final`), or
    // undoes it all (under db_mutex_).
    void commit_counted(bool final);
    // Counts the passages again, for the search to tell words that most passages hold.
    void count_passages();

    IndexOptions options_;
    sqlite3* db_ = nullptr;      // the indexer's; guarded by db_mutex_
    sqlite3* reader_ = nullptr;  // searches'; guarded by reader_mutex_
    // More read connections, for a search split across threads; guarded by reader_mutex_.
    std::vector<sqlite3*> searchers_;
    // The index's tokenizer on each side: the indexer's, with the counts its open batch changes
    // (under db_mutex_), and the searches' (under reader_mutex_).
    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<TermCounts> counts_;
    // The lengths of the passages the open batch added, published with its commit.
    std::vector<std::pair<int64_t, size_t>> batch_lengths_;
    PassageLengths lengths_;
    std::chrono::steady_clock::time_point counts_written_{};
    bool counts_behind_ = false;  // the flag that says so is stored
    std::unique_ptr<Tokenizer> query_tokenizer_;
    // The terms are to be counted again from the index (after a folder left, or an upgrade).
    std::atomic<bool> recount_due_{false};
    std::mutex open_mutex_;  // open() and stop() one at a time
    bool opened_ = false;
    mutable std::mutex db_mutex_;
    mutable std::mutex reader_mutex_;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<Folder> folders_;
    std::set<std::string> dirty_;  // folders to bring up to date
    bool paused_ = false;
    bool busy_ = false;
    bool watch_limited_ = false;
    std::chrono::steady_clock::time_point dirty_since_{};
    // The state of the passages' embedding.
    struct Meaning {
        std::string model;  // the last embedder's
        std::string error;  // the last request's failure, until one succeeds
        bool due = true;
        std::chrono::steady_clock::time_point retry_at{};
    };
    mutable Meaning meaning_;

    std::atomic<int64_t> passage_count_{0};

    int inotify_ = -1;
    int wake_ = -1;  // an eventfd
    std::map<int, std::string> watches_;  // watch descriptor -> folder it belongs to
    std::jthread thread_;
};

}  // namespace zarn::knowledge
