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

namespace zarn::knowledge {

using nlohmann::json;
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
)sql";

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

Result<void> exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return ok_result();
    std::string why = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    return make_error(why);
}

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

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
    std::vector<Folder> folders;
    bool paused, limited;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folders = folders_;
        paused = paused_;
        limited = watch_limited_;
    }
    json out{{"paused", paused}, {"search", "lexical"}, {"watching", limited ? "rescan" : "inotify"}, {"folders", json::array()}};
    if (limited)
        out["note"] = "The system's limit on watched folders was reached: changes are picked up by a rescan every few minutes.";
    std::lock_guard<std::mutex> lock(reader_mutex_);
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
    return changed_.wait_for(lock, limit, [&] { return dirty_.empty() && !busy_; });
}

void KnowledgeIndex::unwatch_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second == folder) {
            if (inotify_ >= 0) inotify_rm_watch(inotify_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

void KnowledgeIndex::read_notices() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (const Folder& f : folders_) dirty_.insert(f.path);
            } else if (auto it = watches_.find(event->wd); it != watches_.end()) {
                if (dirty_.insert(it->second).second && dirty_since_ == std::chrono::steady_clock::time_point{})
                    dirty_since_ = std::chrono::steady_clock::now();
                if (event->mask & IN_IGNORED) watches_.erase(it);
            }
        }
        if (dirty_since_ == std::chrono::steady_clock::time_point{}) dirty_since_ = std::chrono::steady_clock::now();
    }
}

void KnowledgeIndex::poke() const {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void KnowledgeIndex::run(std::stop_token stop) {
    // Signals are the main loop's to handle: one delivered to this thread would meet whatever
    // disposition the process had when the thread began.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The indexer yields to everything else on the machine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    auto last_rescan = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        std::string next;
        int timeout_ms = -1;  // idle: sleep until a change or a command
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (watch_limited_) {
                if (now - last_rescan >= options_.rescan_interval) {
                    for (const Folder& f : folders_) dirty_.insert(f.path);
                    last_rescan = now;
                }
                timeout_ms = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(last_rescan + options_.rescan_interval - now).count() + 1);
            }
            if (!paused_ && !dirty_.empty()) {
                // Changes settle first, so a burst of saves is one pass; added folders go at once.
                const auto ready_at = dirty_since_ + options_.settle;
                if (dirty_since_ == std::chrono::steady_clock::time_point{} || now >= ready_at) {
                    next = *dirty_.begin();
                    dirty_.erase(dirty_.begin());
                    if (dirty_.empty()) dirty_since_ = {};
                    busy_ = true;
                } else {
                    const int settle_ms =
                        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ready_at - now).count() + 1);
                    timeout_ms = timeout_ms < 0 ? settle_ms : std::min(timeout_ms, settle_ms);
                }
            }
        }
        if (!next.empty()) {
            index_folder(next, stop);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
            }
            changed_.notify_all();
            announce();
            continue;
        }
        changed_.notify_all();
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0) continue;
        if (fds[0].revents & POLLIN) read_notices();
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
    }
}

void KnowledgeIndex::index_folder(const std::string& folder, const std::stop_token& stop) {
    std::vector<std::string> include, exclude;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
        if (it == folders_.end()) return;
        include = it->include;
        exclude = it->exclude;
        it->state = "indexing";
    }
    std::error_code ec;
    auto set_state = [&](const std::string& state, bool updated) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Folder& f : folders_)
            if (f.path == folder) {
                f.state = state;
                if (updated) f.updated_at = unix_time_ms();
            }
    };
    if (!fs::is_directory(folder, ec)) {
        set_state("missing", false);
        return;
    }
    // The walk: every folder watched, excluded ones pruned, readable files collected.
    struct Found {
        fs::path path;
        int64_t size, mtime;
    };
    std::vector<Found> files;
    const auto add_watch = [&](const fs::path& dir) {
        if (inotify_ < 0) return;
        const int wd = inotify_add_watch(inotify_, dir.c_str(), kWatchMask);
        std::lock_guard<std::mutex> lock(mutex_);
        if (wd >= 0) watches_[wd] = folder;
        else if (errno == ENOSPC) watch_limited_ = true;
    };
    add_watch(folder);
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return;
        const fs::path& p = it->path();
        const std::string relative = p.lexically_relative(folder).string();
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (fs::is_directory(status)) {
            if (excluded(relative, true, include, exclude)) it.disable_recursion_pending();
            else add_watch(p);
            continue;
        }
        if (!fs::is_regular_file(status) || excluded(relative, false, include, exclude) || !readable_name(p.filename().string()))
            continue;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        files.push_back({p, static_cast<int64_t>(st.st_size), mtime_ns(st)});
    }
    std::set<std::string> seen;
    size_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    emit("knowledge:progress", {{"folder", folder}, {"done", 0}, {"total", files.size()}});
    for (const Found& f : files) {
        if (stop.stop_requested()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool gone = std::none_of(folders_.begin(), folders_.end(), [&](const Folder& x) { return x.path == folder; });
            if (gone) return;
            // Paused: the folder waits and is taken up again on resume.
            if (paused_) {
                dirty_.insert(folder);
                return;
            }
        }
        seen.insert(f.path.string());
        if (auto indexed = index_file(folder, f.path, f.size, f.mtime); !indexed)
            log_line("knowledge: " + f.path.string() + ": " + indexed.error());
        ++done;
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::milliseconds(250) || done == files.size()) {
            emit("knowledge:progress", {{"folder", folder}, {"done", done}, {"total", files.size()}});
            last_progress = std::chrono::steady_clock::now();
        }
    }
    // Files that went away leave the index.
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        std::vector<int64_t> gone;
        Statement rows(db_, "SELECT id, path FROM files WHERE folder = ?1");
        if (rows) {
            rows.bind(1, folder);
            while (rows.step() == SQLITE_ROW)
                if (!seen.count(rows.text(1))) gone.push_back(rows.integer(0));
        }
        (void)exec(db_, "BEGIN");
        for (int64_t id : gone) {
            Statement p(db_, "DELETE FROM passages WHERE file_id = ?1");
            if (p) p.bind(1, id).step();
            Statement r(db_, "DELETE FROM files WHERE id = ?1");
            if (r) r.bind(1, id).step();
        }
        Statement stamp(db_, "UPDATE folders SET updated_at = ?2 WHERE path = ?1");
        if (stamp) stamp.bind(1, folder).bind(2, unix_time_ms()).step();
        (void)exec(db_, "COMMIT");
    }
    set_state("ready", true);
}

Result<void> KnowledgeIndex::index_file(const std::string& folder, const fs::path& file, int64_t size, int64_t mtime) {
    const std::string path = file.string();
    std::lock_guard<std::mutex> lock(db_mutex_);
    int64_t id = 0;
    std::string old_hash;
    {
        Statement row(db_, "SELECT id, size, mtime, hash FROM files WHERE path = ?1");
        if (row && row.bind(1, path).step() == SQLITE_ROW) {
            if (row.integer(1) == size && row.integer(2) == mtime) return ok_result();
            id = row.integer(0);
            old_hash = row.null(3) ? "" : row.text(3);
        }
    }
    auto record = [&](const std::string& hash, const std::string& error, const std::vector<Passage>* passages) -> Result<void> {
        ZARN_TRY(exec(db_, "BEGIN"));
        auto fail = [&]() -> Result<void> {
            std::string why = sqlite3_errmsg(db_);
            (void)exec(db_, "ROLLBACK");
            return make_error(why);
        };
        if (id) {
            Statement update(db_, "UPDATE files SET size = ?2, mtime = ?3, hash = ?4, error = ?5 WHERE id = ?1");
            if (!update) return fail();
            update.bind(1, id).bind(2, size).bind(3, mtime).bind(4, hash);
            if (error.empty()) update.bind_null(5);
            else update.bind(5, error);
            if (update.step() != SQLITE_DONE) return fail();
        } else {
            Statement insert(db_, "INSERT INTO files(folder, path, size, mtime, hash, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            if (!insert) return fail();
            insert.bind(1, folder).bind(2, path).bind(3, size).bind(4, mtime).bind(5, hash);
            if (error.empty()) insert.bind_null(6);
            else insert.bind(6, error);
            if (insert.step() != SQLITE_DONE) return fail();
            id = sqlite3_last_insert_rowid(db_);
        }
        if (passages) {
            Statement clear(db_, "DELETE FROM passages WHERE file_id = ?1");
            if (!clear || clear.bind(1, id).step() != SQLITE_DONE) return fail();
            Statement add(db_, "INSERT INTO passages(file_id, line_start, line_end, page, text) VALUES (?1, ?2, ?3, ?4, ?5)");
            if (!add) return fail();
            for (const Passage& p : *passages) {
                add.bind(1, id).bind(2, int64_t{p.line_start}).bind(3, int64_t{p.line_end}).bind(4, int64_t{p.page}).bind(5, p.text);
                if (add.step() != SQLITE_DONE) return fail();
                add.reset();
            }
        }
        return exec(db_, "COMMIT");
    };
    static const std::vector<Passage> kNone;
    if (size > static_cast<int64_t>(kMaxFileBytes)) return record("", "larger than 20 MB: not indexed", &kNone);
    std::ifstream in(file, std::ios::binary);
    if (!in) return record("", std::string("cannot be read: ") + std::strerror(errno), &kNone);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    const std::string hash = content_hash(bytes);
    // Touched but not changed: only the stamp moves.
    if (!old_hash.empty() && hash == old_hash) return record(hash, "", nullptr);
    auto passages = passages_of(file.filename().string(), bytes);
    if (!passages) return record(hash, passages.error(), &kNone);
    return record(hash, "", &*passages);
}

Result<std::vector<SearchHit>> KnowledgeIndex::search(const std::string& query, size_t limit, const std::string& folder) const {
    const std::vector<std::string> words = query_words(query);
    if (words.empty()) return make_error("The query has no words to look for");
    limit = std::clamp<size_t>(limit, 1, 50);
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!reader_) return make_error("The knowledge index is not open");
    // Each table ranks its own matches; the two rankings are fused by reciprocal rank.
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
    std::vector<std::pair<int64_t, double>> order(fused.begin(), fused.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (order.size() > limit) order.resize(limit);
    std::vector<SearchHit> hits;
    Statement row(reader_, "SELECT f.path, f.folder, p.line_start, p.line_end, p.page, p.text FROM passages p JOIN files f ON f.id = p.file_id WHERE p.id = ?1");
    if (!row) return make_error("The knowledge index cannot be searched: " + row.error());
    for (const auto& [id, score] : order) {
        row.bind(1, id);
        if (row.step() == SQLITE_ROW)
            hits.push_back({row.text(0), row.text(1), static_cast<int>(row.integer(2)), static_cast<int>(row.integer(3)),
                            static_cast<int>(row.integer(4)), score, row.text(5)});
        row.reset();
    }
    return hits;
}

}  // namespace zarn::knowledge
