/*
 * Keeps a SQLite full-text index of passages from the user's folders. The folder list lives both
 * in the folders table and in folders_ under mutex_. A background jthread does the indexing: poke
 * wakes it through an eventfd, and inotify reports file changes. Writes use db_ under db_mutex_,
 * while list and searches use the read-only reader_ under reader_mutex_ plus up to three extra
 * searcher connections. start opens only an existing database, add_folder opens one on demand, and
 * every folder change marks folders dirty or sets recount_due_, pokes the thread and announces the
 * new list through on_event.
 */
#include "knowledge/knowledge_index.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "common/log.h"
#include "common/sqlite_statement.h"
#include "common/utf8.h"
#include "knowledge/knowledge_rank.h"
#include "knowledge/knowledge_text.h"
#include "knowledge/knowledge_vectors.h"

namespace zarn::knowledge {

using nlohmann::json;
using sql::exec;
using sql::Statement;
namespace fs = std::filesystem;

namespace {

// Version 2 keeps trigrams of the words' distinct terms rather than of every passage: indexing
// costs about a third as much, the database shrinks by more than half, and a part of a word is
// still found, through the whole terms that hold it.
constexpr int kSchemaVersion = 2;

// passage_words is an FTS5 table whose content lives in passages; the passages_added and
// passages_removed triggers keep it in step. passage_terms reads its vocabulary per row. terms
// feeds the trigram table term_grams in the same way, and a passage's vectors are deleted along
// with the passage. Every statement is guarded by IF NOT EXISTS, so the script can run on each
// open.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS folders(path TEXT PRIMARY KEY, include TEXT NOT NULL, exclude TEXT NOT NULL,
                                   added_at INTEGER NOT NULL, updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
                                 size INTEGER NOT NULL, mtime INTEGER NOT NULL, hash TEXT, error TEXT);
CREATE INDEX IF NOT EXISTS files_folder ON files(folder);
CREATE TABLE IF NOT EXISTS passages(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, line_start INTEGER NOT NULL,
                                    line_end INTEGER NOT NULL, page INTEGER NOT NULL, text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS passages_file ON passages(file_id);
CREATE VIRTUAL TABLE IF NOT EXISTS passage_words USING fts5(text, content='passages', content_rowid='id',
                                                            tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE IF NOT EXISTS passage_terms USING fts5vocab(passage_words, row);
CREATE TRIGGER IF NOT EXISTS passages_added AFTER INSERT ON passages BEGIN
  INSERT INTO passage_words(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS passages_removed AFTER DELETE ON passages BEGIN
  INSERT INTO passage_words(passage_words, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TABLE IF NOT EXISTS terms(id INTEGER PRIMARY KEY, term TEXT NOT NULL UNIQUE, docs INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS flags(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS term_grams USING fts5(term, content='terms', content_rowid='id', tokenize='trigram',
                                                         detail=none);
CREATE TRIGGER IF NOT EXISTS terms_added AFTER INSERT ON terms BEGIN
  INSERT INTO term_grams(rowid, term) VALUES (new.id, new.term);
END;
CREATE TRIGGER IF NOT EXISTS terms_removed AFTER DELETE ON terms BEGIN
  INSERT INTO term_grams(term_grams, rowid, term) VALUES ('delete', old.id, old.term);
END;
CREATE TABLE IF NOT EXISTS passage_vectors(passage_id INTEGER NOT NULL, model TEXT NOT NULL, vector BLOB NOT NULL,
                                           PRIMARY KEY(passage_id, model));
CREATE INDEX IF NOT EXISTS passage_vectors_model ON passage_vectors(model);
CREATE TRIGGER IF NOT EXISTS passage_vectors_removed AFTER DELETE ON passages BEGIN
  DELETE FROM passage_vectors WHERE passage_id = old.id;
END;
)sql";

// What version 1 had and version 2 does without: trigrams of every passage.
constexpr const char* kDropPassageGrams = R"sql(
DROP TRIGGER IF EXISTS passages_added;
DROP TRIGGER IF EXISTS passages_removed;
DROP TABLE IF EXISTS passage_grams;
)sql";

// Folder patterns are stored as JSON text in the folders table.
json globs_json(const std::vector<std::string>& globs) { return json(globs); }

// Reads a stored list back. Unparsable text or a non-array gives an empty list, and non-string
// entries are skipped, so a bad row never fails the open.
std::vector<std::string> globs_from(const std::string& text) {
    std::vector<std::string> out;
    try {
        const json parsed = json::parse(text);
        if (parsed.is_array())
            for (const json& g : parsed)
                if (g.is_string()) out.push_back(g.get<std::string>());
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

KnowledgeIndex::KnowledgeIndex(IndexOptions options) : options_(std::move(options)) {}

KnowledgeIndex::~KnowledgeIndex() { stop(); }

Result<void> KnowledgeIndex::start() {
    // Nothing is written until the first folder is added: a user without knowledge folders
    // gets no database.
    std::error_code ec;
    // A missing database is not an error: the index stays closed until add_folder calls open. An
    // error from exists also counts as missing.
    if (!fs::exists(options_.database, ec)) return ok_result();
    return open();
}

namespace {

// Only SQLITE_CORRUPT and SQLITE_NOTADB count as damage, and a null connection never does.
bool corrupt(sqlite3* db) {
    const int code = db ? sqlite3_errcode(db) : SQLITE_OK;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Opens (or creates) the database at `path` with the current schema, version 1's trigrams of
// every passage dropped.
Result<sqlite3*> open_writer(const fs::path& path) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking on this connection, so access to it has to be
    // serialized by the caller.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can fail and still return a handle, which must be closed; a null handle
        // means allocation failed.
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return make_error(why);
    }
    ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db, 5000);
    auto fail = [&](const std::string& why) -> Result<sqlite3*> {
        // The caller tells a damaged file by the connection's last error, so it is kept in the
        // message's place: the connection closes either way.
        const std::string message = why + (corrupt(db) ? " (the file is damaged)" : "");
        sqlite3_close(db);
        return make_error(message);
    };
    int version = 0;
    {
        Statement v(db, "PRAGMA user_version");
        if (!v || v.step() != SQLITE_ROW) return fail(std::string(sqlite3_errmsg(db)));
        // user_version is 0 for a new file, so a new database takes the same path as an old one
        // and is then stamped with kSchemaVersion.
        version = static_cast<int>(v.integer(0));
    }
    // The drop has to come first because kSchema then recreates the two passages triggers with
    // their current bodies; run the other way round, IF NOT EXISTS would keep the old ones.
    if (version < kSchemaVersion)
        if (auto dropped = exec(db, kDropPassageGrams); !dropped) return fail(dropped.error());
    if (auto made = exec(db, kSchema); !made) return fail(made.error());
    if (version < kSchemaVersion)
        if (auto stamped = exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()); !stamped) return fail(stamped.error());
    // The index can be rebuilt from the files, so a power cut may cost its last commits but
    // never its consistency (WAL); waiting for the disk on every commit would cost far more.
    (void)exec(db, "PRAGMA synchronous=NORMAL");
    (void)exec(db, "PRAGMA cache_size=-16000");
    // The log is emptied at each checkpoint; this keeps the file from staying at the size of the
    // largest batch ever written.
    (void)exec(db, "PRAGMA journal_size_limit=8388608");
    return db;
}

// The folders a damaged database still names, when it can be read at all.
std::vector<std::array<std::string, 3>> salvage_folders(const fs::path& path) {
    std::vector<std::array<std::string, 3>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        Statement rows(db, "SELECT path, include, exclude FROM folders");
        while (rows && rows.step() == SQLITE_ROW) out.push_back({rows.text(0), rows.text(1), rows.text(2)});
    }
    sqlite3_close(db);
    return out;
}

}  // namespace

// Does nothing once opened_ is set, and open_mutex_ keeps two calls from running at once. The
// order matters: first the writer, which creates or upgrades the schema, then the reader, ranking,
// tokenizers, term counts, searchers and folders, and only then the thread, so every handle the
// thread uses already exists when it starts.
Result<void> KnowledgeIndex::open() {
    std::lock_guard<std::mutex> once(open_mutex_);
    if (opened_) return ok_result();
    std::error_code ec;
    fs::create_directories(options_.database.parent_path(), ec);
    auto writer = open_writer(options_.database);
    // Only a damaged-file error triggers the rebuild; any other failure is returned as it is.
    if (!writer && writer.error().find("(the file is damaged)") != std::string::npos) {
        // A damaged index is set aside (not deleted: it is the user's file) and built again from
        // the folders, which are kept when the damaged file still names them.
        const auto folders = salvage_folders(options_.database);
        const fs::path aside = options_.database.string() + ".damaged";
        fs::rename(options_.database, aside, ec);
        // The old -wal and -shm files sit under the database's name, so they are removed before a
        // new file is created there.
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(options_.database.string() + suffix, ec);
        log_line("knowledge: the index was damaged (" + writer.error() + "); it was moved to " + aside.string() +
                 " and is built again");
        writer = open_writer(options_.database);
        if (writer) {
            // Each salvaged folder gets the current time as added_at, while updated_at keeps its
            // default 0 and is listed as null. INSERT OR IGNORE skips duplicate paths.
            Statement insert(*writer, "INSERT OR IGNORE INTO folders(path, include, exclude, added_at) VALUES (?1, ?2, ?3, ?4)");
            for (const auto& f : folders) {
                insert.bind(1, f[0]).bind(2, f[1]).bind(3, f[2]).bind(4, unix_time_ms()).step();
                insert.reset();
            }
        }
    }
    if (!writer) return make_error("The knowledge index cannot be opened: " + writer.error());
    db_ = *writer;
    // After a later failure, both connections are closed and nulled, and opened_ stays false, so
    // open can be tried again.
    auto close_both = [&](const std::string& why) -> Result<void> {
        sqlite3_close(reader_);
        sqlite3_close(db_);
        reader_ = db_ = nullptr;
        return make_error(why);
    };
    if (sqlite3_open_v2(options_.database.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return close_both("The knowledge index cannot be read");
    sqlite3_busy_timeout(reader_, 5000);
    // Ranking on the reader uses lengths_, which is filled right after from that same connection.
    if (auto ranked = register_rank(reader_, &lengths_); !ranked)
        return close_both("The knowledge index cannot be searched: " + ranked.error());
    lengths_.load(reader_);
    // Each connection gets its own tokenizer: tokenizer_ goes with the writer, and
    // query_tokenizer_ with the reader for searches.
    auto writing = Tokenizer::open(db_);
    auto reading = Tokenizer::open(reader_);
    // The message reports the writer's failure when there is one, and the reader's otherwise.
    if (!writing || !reading) return close_both("The knowledge index cannot be set up: " + (writing ? reading.error() : writing.error()));
    tokenizer_ = std::move(*writing);
    query_tokenizer_ = std::move(*reading);
    counts_ = std::make_unique<TermCounts>(*tokenizer_);
    {
        // An index from before the terms were counted has passages and no counts; one whose
        // pass stopped before its counts were written says so.
        Statement uncounted(db_, "SELECT (NOT EXISTS (SELECT 1 FROM terms) AND EXISTS (SELECT 1 FROM passages)) OR "
                                 "EXISTS (SELECT 1 FROM flags WHERE name = 'terms_stale')");
        // recount_due_ tells the indexer's thread to count every term again.
        if (uncounted && uncounted.step() == SQLITE_ROW && uncounted.integer(0)) recount_due_ = true;
    }
    // A large search is split across the machine's cores, up to four.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Starting at 1 opens min(cores, 4) - 1 extra connections: 3 on an eight-core machine and none
    // on one core. A connection that fails ends the loop, and searching continues with the ones
    // already open.
    for (unsigned i = 1; i < std::min(cores, 4u); ++i) {
        sqlite3* searcher = nullptr;
        if (sqlite3_open_v2(options_.database.c_str(), &searcher, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            !register_rank(searcher, &lengths_)) {
            sqlite3_close(searcher);
            break;
        }
        sqlite3_busy_timeout(searcher, 5000);
        searchers_.push_back(searcher);
    }
    {
        Statement rows(db_, "SELECT path, include, exclude, updated_at FROM folders ORDER BY path");
        std::lock_guard<std::mutex> lock(mutex_);
        while (rows && rows.step() == SQLITE_ROW) {
            // Every stored folder starts as "indexing" and dirty, so the thread rescans all of
            // them after each open.
            Folder f{rows.text(0), globs_from(rows.text(1)), globs_from(rows.text(2)), "indexing", rows.integer(3)};
            dirty_.insert(f.path);
            folders_.push_back(std::move(f));
        }
    }
    count_passages();
    // A failed call leaves -1, which stop checks before closing.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // An exception from run is only logged: the thread ends while the index stays open.
    thread_ = std::jthread([this](std::stop_token stop) {
        try {
            run(stop);
        } catch (const std::exception& e) {
            log_line(std::string("knowledge: the indexer stopped: ") + e.what());
        }
    });
    opened_ = true;
    return ok_result();
}

// Also runs from the destructor, and copes with a never-opened index: the thread is not joinable,
// the descriptors are -1, and sqlite3_close accepts null. The stop is requested before poke so the
// woken thread sees it, and the thread is joined before any handle it uses is closed.
void KnowledgeIndex::stop() {
    std::lock_guard<std::mutex> once(open_mutex_);
    opened_ = false;
    if (thread_.joinable()) {
        thread_.request_stop();
        poke();
        thread_.join();
    }
    for (int* fd : {&inotify_, &wake_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    for (sqlite3* searcher : searchers_) sqlite3_close(searcher);
    searchers_.clear();
    // The term counts and tokenizers are released before the connections they were made from.
    counts_.reset();
    tokenizer_.reset();
    query_tokenizer_.reset();
    sqlite3_close(reader_);
    sqlite3_close(db_);
    reader_ = db_ = nullptr;
}

// When on_event is unset, events are dropped.
void KnowledgeIndex::emit(const std::string& name, const json& payload) const {
    if (options_.on_event) options_.on_event(name, payload);
}

void KnowledgeIndex::announce() { emit("knowledge:update", list()); }

// The folders and flags are copied under mutex_, and that lock is released before reader_mutex_ is
// taken for the queries, so the two locks are not held together here.
json KnowledgeIndex::list() const {
    const Embedder embedder = current_embedder();
    std::vector<Folder> folders;
    bool paused, limited;
    std::string meaning_error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folders = folders_;
        paused = paused_;
        limited = watch_limited_;
        // A meaning error is shown only when it was recorded for the embedder's current model.
        if (meaning_.model == embedder.model) meaning_error = meaning_.error;
    }
    json out{{"paused", paused}, {"watching", limited ? "rescan" : "inotify"}, {"folders", json::array()}};
    if (limited)
        out["note"] = "The system's limit on watched folders was reached: changes are picked up by a rescan every few minutes.";
    std::lock_guard<std::mutex> lock(reader_mutex_);
    out["meaning"] = meaning_json(embedder, meaning_error);
    const std::string state = out["meaning"]["state"];
    // "fused" needs the meaning state to be ready or embedding, with at least one passage
    // embedded.
    out["search"] = (state == "ready" || state == "embedding") && out["meaning"]["embedded"] > 0 ? "fused" : "lexical";
    for (const Folder& f : folders) {
        json entry{{"path", f.path},
                   {"state", paused && f.state == "indexing" ? "paused" : f.state},
                   {"include", f.include},
                   {"exclude", f.exclude},
                   {"updatedAt", f.updated_at ? json(f.updated_at) : json(nullptr)},
                   {"files", 0},
                   {"passages", 0},
                   {"bytes", 0},
                   {"errorCount", 0},
                   {"errors", json::array()}};
        // Without a reader, which happens while the index is not open, every count stays 0.
        if (reader_) {
            Statement counts(reader_, "SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(error IS NOT NULL), 0) FROM files WHERE folder = ?1");
            if (counts && counts.bind(1, f.path).step() == SQLITE_ROW) {
                // The files count leaves out rows that have an error, while bytes still includes
                // them. For example, 10 rows with 2 errors give files 8 and errorCount 2.
                entry["files"] = counts.integer(0) - counts.integer(2);
                entry["bytes"] = counts.integer(1);
                entry["errorCount"] = counts.integer(2);
            }
            Statement passages(reader_, "SELECT COUNT(*) FROM passages p JOIN files f ON f.id = p.file_id WHERE f.folder = ?1");
            if (passages && passages.bind(1, f.path).step() == SQLITE_ROW) entry["passages"] = passages.integer(0);
            // At most 20 errors per folder are listed, in path order; errorCount still holds the
            // full number.
            Statement errors(reader_, "SELECT path, error FROM files WHERE folder = ?1 AND error IS NOT NULL ORDER BY path LIMIT 20");
            if (errors) {
                errors.bind(1, f.path);
                while (errors.step() == SQLITE_ROW) entry["errors"].push_back({{"path", errors.text(0)}, {"error", errors.text(1)}});
            }
        }
        out["folders"].push_back(std::move(entry));
    }
    return out;
}

Result<void> KnowledgeIndex::add_folder(const std::string& raw, std::vector<std::string> include, std::vector<std::string> exclude) {
    if (raw.empty()) return make_error("path is missing");
    // The path must be absolute and must name a directory. It is resolved with canonical, so links
    // and ".." become the one path that is compared and stored.
    if (!fs::path(raw).is_absolute()) return make_error("The folder must be given as an absolute path");
    std::error_code ec;
    const fs::path canonical = fs::canonical(raw, ec);
    if (ec || !fs::is_directory(canonical, ec)) return make_error("\"" + raw + "\" is not a folder");
    const std::string path = canonical.string();
    // The database is created here when the first folder is added.
    ZARN_TRY(open());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Folder& f : folders_) {
            if (f.path == path) return make_error("\"" + path + "\" is already indexed");
            const auto inside = [](const std::string& a, const std::string& b) {
                // This is true only when a lies strictly below b. For example, "/home/a/docs" is
                // inside "/home/a", but "/home/ab" is not, and "/" holds every other path.
                return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && (b == "/" || a[b.size()] == '/');
            };
            if (inside(path, f.path)) return make_error("\"" + path + "\" is inside \"" + f.path + "\", which is already indexed");
            if (inside(f.path, path)) return make_error("\"" + path + "\" holds \"" + f.path + "\", which is already indexed: remove that one first");
        }
    }
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        if (!db_) return make_error("The knowledge index is not open");
        Statement insert(db_, "INSERT INTO folders(path, include, exclude, added_at) VALUES (?1, ?2, ?3, ?4)");
        // The include and exclude lists are stored as JSON arrays of text.
        if (!insert || insert.bind(1, path).bind(2, globs_json(include).dump()).bind(3, globs_json(exclude).dump())
                               .bind(4, unix_time_ms()).step() != SQLITE_DONE)
            return make_error("The folder could not be recorded: " + std::string(sqlite3_errmsg(db_)));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.push_back(Folder{path, std::move(include), std::move(exclude), "indexing", 0});
        dirty_.insert(path);
        dirty_since_ = {};  // at once
    }
    // poke wakes the indexer to scan the folder, and announce sends the new list out.
    poke();
    announce();
    return ok_result();
}

Result<void> KnowledgeIndex::remove_folder(const std::string& raw) {
    std::string path = raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // raw is first matched as given, then in its weakly_canonical form, which also works for a
        // folder that no longer exists on disk.
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == raw; });
        if (it == folders_.end()) {
            std::error_code ec;
            const std::string canonical = fs::weakly_canonical(raw, ec).string();
            it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == canonical; });
        }
        if (it == folders_.end()) return make_error("\"" + raw + "\" is not an indexed folder");
        path = it->path;
        // The folder leaves folders_ and dirty_ before its rows are deleted, so the indexer no
        // longer picks it up.
        folders_.erase(it);
        dirty_.erase(path);
    }
    unwatch_folder(path);
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        // Passages are deleted first, while the files rows still link them to the folder; their
        // triggers remove the full-text rows and vectors. The loop stops at the first statement
        // that fails.
        for (const char* sql : {"DELETE FROM passages WHERE file_id IN (SELECT id FROM files WHERE folder = ?1)",
                                "DELETE FROM files WHERE folder = ?1", "DELETE FROM folders WHERE path = ?1"}) {
            Statement s(db_, sql);
            if (!s || s.bind(1, path).step() != SQLITE_DONE)
                return make_error("The folder could not be removed from the index: " + std::string(sqlite3_errmsg(db_)));
        }
    }
    // The folder's terms are counted out by counting all again, on the indexer's thread.
    recount_due_ = true;
    poke();
    // passage_count_ is read again after the deletions.
    count_passages();
    announce();
    return ok_result();
}

// Only the flag is set here; the thread is woken so that it notices the change.
void KnowledgeIndex::set_paused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    poke();
    announce();
}

// Waits until no folder is dirty, the thread is not busy, no recount is due and no embedding is
// due, or until limit passes. It returns false on timeout, and the condition is checked again each
// time changed_ is notified.
bool KnowledgeIndex::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return dirty_.empty() && !busy_ && !recount_due_ && !embedding_due(std::chrono::steady_clock::now()); });
}

// If the query fails, the previous passage_count_ is kept.
void KnowledgeIndex::count_passages() {
    std::lock_guard<std::mutex> lock(db_mutex_);
    Statement count(db_, "SELECT count(*) FROM passages");
    if (count && count.step() == SQLITE_ROW) passage_count_ = count.integer(0);
}

}  // namespace zarn::knowledge
