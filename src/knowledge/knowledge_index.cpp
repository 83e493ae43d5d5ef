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
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "common/log.h"
#include "common/sqlite_statement.h"
#include "common/utf8.h"
#include "knowledge/knowledge_text.h"
#include "knowledge/knowledge_vectors.h"

namespace zarn::knowledge {

using nlohmann::json;
using sql::exec;
using sql::Statement;
namespace fs = std::filesystem;

namespace {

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
CREATE VIRTUAL TABLE IF NOT EXISTS passage_grams USING fts5(text, content='passages', content_rowid='id',
                                                            tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS passages_added AFTER INSERT ON passages BEGIN
  INSERT INTO passage_words(rowid, text) VALUES (new.id, new.text);
  INSERT INTO passage_grams(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS passages_removed AFTER DELETE ON passages BEGIN
  INSERT INTO passage_words(passage_words, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO passage_grams(passage_grams, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TABLE IF NOT EXISTS passage_vectors(passage_id INTEGER NOT NULL, model TEXT NOT NULL, vector BLOB NOT NULL,
                                           PRIMARY KEY(passage_id, model));
CREATE INDEX IF NOT EXISTS passage_vectors_model ON passage_vectors(model);
CREATE TRIGGER IF NOT EXISTS passage_vectors_removed AFTER DELETE ON passages BEGIN
  DELETE FROM passage_vectors WHERE passage_id = old.id;
END;
)sql";

json globs_json(const std::vector<std::string>& globs) { return json(globs); }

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

// The words of a query, each quoted for FTS5 so nothing the user types is read as its syntax.
std::vector<std::string> query_words(const std::string& query) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (unsigned char c : query) {
        if (c >= 0x80 || std::isalnum(c) || c == '_') word += static_cast<char>(c);
        else flush();
    }
    flush();
    if (words.size() > 32) words.resize(32);
    return words;
}

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

std::string joined(const std::vector<std::string>& words, const char* glue) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : glue) + quoted(w);
    return out;
}

}  // namespace

KnowledgeIndex::KnowledgeIndex(IndexOptions options) : options_(std::move(options)) {}

KnowledgeIndex::~KnowledgeIndex() { stop(); }

Result<void> KnowledgeIndex::start() {
    // Nothing is written until the first folder is added: a user without knowledge folders
    // gets no database.
    std::error_code ec;
    if (!fs::exists(options_.database, ec)) return ok_result();
    return open();
}

Result<void> KnowledgeIndex::open() {
    std::lock_guard<std::mutex> once(open_mutex_);
    if (opened_) return ok_result();
    std::error_code ec;
    fs::create_directories(options_.database.parent_path(), ec);
    if (sqlite3_open_v2(options_.database.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        return make_error("The knowledge index cannot be opened: " + why);
    }
    ::chmod(options_.database.c_str(), 0600);
    sqlite3_busy_timeout(db_, 5000);
    auto close_both = [&](const std::string& why) -> Result<void> {
        sqlite3_close(reader_);
        sqlite3_close(db_);
        reader_ = db_ = nullptr;
        return make_error(why);
    };
    if (auto made = exec(db_, kSchema); !made) return close_both("The knowledge index cannot be set up: " + made.error());
    if (sqlite3_open_v2(options_.database.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return close_both("The knowledge index cannot be read");
    sqlite3_busy_timeout(reader_, 5000);
    {
        Statement rows(db_, "SELECT path, include, exclude, updated_at FROM folders ORDER BY path");
        std::lock_guard<std::mutex> lock(mutex_);
        while (rows && rows.step() == SQLITE_ROW) {
            Folder f{rows.text(0), globs_from(rows.text(1)), globs_from(rows.text(2)), "indexing", rows.integer(3)};
            dirty_.insert(f.path);
            folders_.push_back(std::move(f));
        }
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    sqlite3_close(reader_);
    sqlite3_close(db_);
    reader_ = db_ = nullptr;
}

void KnowledgeIndex::emit(const std::string& name, const json& payload) const {
    if (options_.on_event) options_.on_event(name, payload);
}

void KnowledgeIndex::announce() { emit("knowledge:update", list()); }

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
        if (meaning_.model == embedder.model) meaning_error = meaning_.error;
    }
    json out{{"paused", paused}, {"watching", limited ? "rescan" : "inotify"}, {"folders", json::array()}};
    if (limited)
        out["note"] = "The system's limit on watched folders was reached: changes are picked up by a rescan every few minutes.";
    std::lock_guard<std::mutex> lock(reader_mutex_);
    out["meaning"] = meaning_json(embedder, meaning_error);
    const std::string state = out["meaning"]["state"];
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
        if (reader_) {
            Statement counts(reader_, "SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(error IS NOT NULL), 0) FROM files WHERE folder = ?1");
            if (counts && counts.bind(1, f.path).step() == SQLITE_ROW) {
                entry["files"] = counts.integer(0) - counts.integer(2);
                entry["bytes"] = counts.integer(1);
                entry["errorCount"] = counts.integer(2);
            }
            Statement passages(reader_, "SELECT COUNT(*) FROM passages p JOIN files f ON f.id = p.file_id WHERE f.folder = ?1");
            if (passages && passages.bind(1, f.path).step() == SQLITE_ROW) entry["passages"] = passages.integer(0);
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
    if (!fs::path(raw).is_absolute()) return make_error("The folder must be given as an absolute path");
    std::error_code ec;
    const fs::path canonical = fs::canonical(raw, ec);
    if (ec || !fs::is_directory(canonical, ec)) return make_error("\"" + raw + "\" is not a folder");
    const std::string path = canonical.string();
    ZARN_TRY(open());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Folder& f : folders_) {
            if (f.path == path) return make_error("\"" + path + "\" is already indexed");
            const auto inside = [](const std::string& a, const std::string& b) {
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
    poke();
    announce();
    return ok_result();
}

Result<void> KnowledgeIndex::remove_folder(const std::string& raw) {
    std::string path = raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == raw; });
        if (it == folders_.end()) {
            std::error_code ec;
            const std::string canonical = fs::weakly_canonical(raw, ec).string();
            it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == canonical; });
        }
        if (it == folders_.end()) return make_error("\"" + raw + "\" is not an indexed folder");
        path = it->path;
        folders_.erase(it);
        dirty_.erase(path);
    }
    unwatch_folder(path);
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        for (const char* sql : {"DELETE FROM passages WHERE file_id IN (SELECT id FROM files WHERE folder = ?1)",
                                "DELETE FROM files WHERE folder = ?1", "DELETE FROM folders WHERE path = ?1"}) {
            Statement s(db_, sql);
            if (!s || s.bind(1, path).step() != SQLITE_DONE)
                return make_error("The folder could not be removed from the index: " + std::string(sqlite3_errmsg(db_)));
        }
    }
    announce();
    return ok_result();
}

void KnowledgeIndex::set_paused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    poke();
    announce();
}

bool KnowledgeIndex::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return dirty_.empty() && !busy_ && !embedding_due(std::chrono::steady_clock::now()); });
}

Result<SearchResult> KnowledgeIndex::search(const std::string& query, size_t limit, const std::string& folder) const {
    const std::vector<std::string> words = query_words(query);
    if (words.empty()) return make_error("The query has no words to look for");
    limit = std::clamp<size_t>(limit, 1, 50);
    SearchResult result;
    // The query is embedded before any lock is taken: the request may take a moment.
    std::vector<float> query_vector;
    const Embedder embedder = current_embedder();
    auto failed = [](const std::string& why) { return "meaning search failed (" + why + "): words alone answered"; };
    if (!embedder.model.empty() && embedder.embed && has_vectors(embedder.model)) {
        auto embedded = embedder.embed({query}, kQueryDeadline, {});
        if (embedded && embedded->size() == 1) query_vector = unit_vector(std::move(embedded->front()));
        else result.note = failed(embedded ? "no vector" : embedded.error());
    } else if (!embedder.model.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!meaning_.error.empty()) result.note = failed(meaning_.error);
    }
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!reader_) return make_error("The knowledge index is not open");
    // Each ranking adds 1 / (60 + rank) to a passage: reciprocal rank fusion.
    std::map<int64_t, double> fused;
    auto rank = [&](const char* table, const std::string& match) {
        const std::string sql = std::string("SELECT p.id FROM ") + table + " t JOIN passages p ON p.id = t.rowid JOIN files f ON f.id = p.file_id WHERE " +
                                table + " MATCH ?1 AND (?2 = '' OR f.folder = ?2) ORDER BY t.rank LIMIT 100";
        Statement s(reader_, sql.c_str());
        if (!s) return 0;
        s.bind(1, match).bind(2, folder);
        int n = 0;
        while (s.step() == SQLITE_ROW) fused[s.integer(0)] += 1.0 / (60.0 + ++n);
        return n;
    };
    if (rank("passage_words", joined(words, " ")) == 0 && words.size() > 1) rank("passage_words", joined(words, " OR "));
    std::vector<std::string> long_words;
    for (const auto& w : words)
        if (utf8_length(w) >= 3) long_words.push_back(w);
    if (!long_words.empty()) rank("passage_grams", joined(long_words, " "));
    if (!query_vector.empty()) {
        auto near = nearest(embedder.model, query_vector, folder);
        if (!near) {
            result.note = failed(near.error());
        } else {
            for (size_t i = 0; i < near->size(); ++i) fused[(*near)[i]] += 1.0 / (60.0 + static_cast<double>(i + 1));
            result.meaning = true;
        }
    }
    std::vector<std::pair<int64_t, double>> order(fused.begin(), fused.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (order.size() > limit) order.resize(limit);
    Statement row(reader_, "SELECT f.path, f.folder, p.line_start, p.line_end, p.page, p.text FROM passages p JOIN files f ON f.id = p.file_id WHERE p.id = ?1");
    if (!row) return make_error("The knowledge index cannot be searched: " + row.error());
    for (const auto& [id, score] : order) {
        row.bind(1, id);
        if (row.step() == SQLITE_ROW)
            result.hits.push_back({row.text(0), row.text(1), static_cast<int>(row.integer(2)), static_cast<int>(row.integer(3)),
                                   static_cast<int>(row.integer(4)), score, row.text(5)});
        row.reset();
    }
    return result;
}

}  // namespace zarn::knowledge
