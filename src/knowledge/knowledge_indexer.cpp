// The indexer of KnowledgeIndex: its thread, the walk of a folder, the reading of a file and
// what inotify tells it.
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
using sql::exec;
using sql::Statement;
namespace fs = std::filesystem;

namespace {

// The changes that mark a folder dirty. IN_ONLYDIR makes a watch on anything but a directory fail,
// and a watched directory that is deleted or moved away ends with IN_IGNORED, which read_notices
// uses to drop its descriptor.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

// Nanoseconds since the epoch, so that index_file's exact comparison sees any change. For example,
// 2 s and 5 ns give 2000000005.
int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

}  // namespace

// Drops every watch that belongs to `folder`. It holds mutex_ because read_notices looks
// descriptors up in the same map under that lock.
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

// Drains the inotify descriptor until a read returns nothing or fails, and turns each notice into
// a dirty folder.
void KnowledgeIndex::read_notices() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(p);
            // Each record is the fixed header followed by `len` bytes of name, so the next record
            // starts past both.
            p += sizeof(struct inotify_event) + event->len;
            // The kernel's queue overflowed and notices were lost, so every folder is rescanned.
            // Once the buffer is walked, the step after the loop starts the settle clock for this
            // case.
            if (event->mask & IN_Q_OVERFLOW) {
                for (const Folder& f : folders_) dirty_.insert(f.path);
            } else if (auto it = watches_.find(event->wd); it != watches_.end()) {
                // The settle clock starts with the first folder that becomes dirty and is not
                // pushed back by later notices. A burst of saves therefore waits one settle period
                // from its first save, not from its last.
                if (dirty_.insert(it->second).second && dirty_since_ == std::chrono::steady_clock::time_point{})
                    dirty_since_ = std::chrono::steady_clock::now();
                // The kernel has removed this watch, and its descriptor number may be handed out
                // again, so the mapping goes.
                if (event->mask & IN_IGNORED) watches_.erase(it);
            }
        }
        if (dirty_since_ == std::chrono::steady_clock::time_point{}) dirty_since_ = std::chrono::steady_clock::now();
    }
}

// Adds 1 to the eventfd's counter, which makes poll in run return. The counter accumulates until
// run reads it back.
void KnowledgeIndex::poke() const {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

// Each turn of the loop takes at most one job, in this order: a dirty folder whose changes have
// settled, a recount of the terms, then an embedding pass. When there is none, it sleeps in poll
// until the nearest deadline, a notice or a poke.
void KnowledgeIndex::run(std::stop_token stop) {
    // Signals are the main loop's to handle: one delivered to this thread would meet whatever
    // disposition the process had when the thread began.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The indexer yields to everything else on the machine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    // The first timed rescan comes one rescan_interval after the thread starts.
    auto last_rescan = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        std::string next;
        int timeout_ms = -1;  // idle: sleep until a change or a command
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // When not every directory could be watched, the sleep is cut to the next rescan. The
            // +1 keeps truncation from giving a zero wait: with 0.6 ms left, duration_cast gives 0
            // and the timeout becomes 1 ms.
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
                // A zero dirty_since_ means the folders were queued without a notice (added,
                // rescanned, or paused mid-pass), so they go at once. std::set hands folders out
                // in path order.
                if (dirty_since_ == std::chrono::steady_clock::time_point{} || now >= ready_at) {
                    next = *dirty_.begin();
                    dirty_.erase(dirty_.begin());
                    // It resets only when the set is empty, so folders still queued do not wait a
                    // second settle, and the next notice starts a fresh one.
                    if (dirty_.empty()) dirty_since_ = {};
                    busy_ = true;
                } else {
                    const int settle_ms =
                        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ready_at - now).count() + 1);
                    // The wait is whichever comes first: the settle or the rescan.
                    timeout_ms = timeout_ms < 0 ? settle_ms : std::min(timeout_ms, settle_ms);
                }
            }
        }
        // busy_ keeps wait_idle from returning during the recount. The flag is cleared before the
        // work, so a request raised while the recount runs (a failed batch, for instance)
        // schedules another.
        if (next.empty() && recount_due_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = true;
            }
            recount_due_ = false;
            {
                std::lock_guard<std::mutex> lock(db_mutex_);
                // The whole recount is one transaction. On failure it is rolled back and logged,
                // and it is not requested again here.
                if (!exec(db_, "BEGIN") || !recount_terms(db_) || !exec(db_, "COMMIT")) {
                    (void)exec(db_, "ROLLBACK");
                    log_line("knowledge: the terms could not be counted again");
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
            }
            changed_.notify_all();
            continue;
        }
        // With the files up to date, passages without a vector get one, at the same low priority.
        bool embed = false;
        if (next.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // Embedding waits until nothing is dirty and indexing is not paused. Before retry_at,
            // the time left is folded into the sleep. A zero retry_at is always past.
            if (!paused_ && dirty_.empty() && meaning_.due) {
                if (now >= meaning_.retry_at) {
                    embed = busy_ = true;
                } else {
                    const int retry_ms = static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(meaning_.retry_at - now).count() + 1);
                    timeout_ms = timeout_ms < 0 ? retry_ms : std::min(timeout_ms, retry_ms);
                }
            }
        }
        // The job runs without mutex_, so list, search and commands are not held up. After an
        // embedding pass, meaning_.due is not changed here.
        if (!next.empty() || embed) {
            if (embed) embed_pending(stop);
            else index_folder(next, stop);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
                // New or changed passages want their vectors.
                if (!embed) meaning_.due = true;
            }
            changed_.notify_all();
            announce();
            continue;
        }
        // Waiters in wait_idle are woken before the sleep so they see that nothing is left.
        changed_.notify_all();
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // With no inotify descriptor (-1), poll ignores that entry. A timeout, an error or EINTR
        // just recomputes the deadlines.
        if (::poll(fds, 2, timeout_ms) <= 0) continue;
        if (fds[0].revents & POLLIN) read_notices();
        // The eventfd counter is read back to zero, or it would stay readable and poll would spin.
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
    }
}

// Brings one folder's rows in line with the disk. It copies the globs under mutex_, walks the tree
// adding watches, indexes the files in timed batches, deletes the rows of files not met, stamps
// the folder, and marks it ready.
void KnowledgeIndex::index_folder(const std::string& folder, const std::stop_token& stop) {
    std::vector<std::string> include, exclude;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
        // The folder was removed after it was queued.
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
    // A missing folder keeps its indexed files. Only its state changes.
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
    // ENOSPC from inotify_add_watch is the watch limit. It sets watch_limited_, which run turns
    // into timed rescans. Adding a watch on a directory already watched gives back the same
    // descriptor, so repeat passes just overwrite the entry.
    const auto add_watch = [&](const fs::path& dir) {
        if (inotify_ < 0) return;
        const int wd = inotify_add_watch(inotify_, dir.c_str(), kWatchMask);
        std::lock_guard<std::mutex> lock(mutex_);
        if (wd >= 0) watches_[wd] = folder;
        else if (errno == ENOSPC) watch_limited_ = true;
    };
    add_watch(folder);
    // Directories that cannot be opened are skipped. Any other error ends the walk at that point.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return;
        const fs::path& p = it->path();
        const std::string relative = p.lexically_relative(folder).string();
        std::error_code type_ec;
        // symlink_status does not follow links, so a link is neither a directory nor a regular
        // file and is never entered or indexed.
        const auto status = it->symlink_status(type_ec);
        if (fs::is_directory(status)) {
            // An excluded directory is neither descended into nor watched.
            if (excluded(relative, true, include, exclude)) it.disable_recursion_pending();
            else add_watch(p);
            continue;
        }
        if (!fs::is_regular_file(status) || excluded(relative, false, include, exclude) || !readable_name(p.filename().string()))
            continue;
        struct stat st {};
        // A file that vanished between the listing and stat is skipped.
        if (::stat(p.c_str(), &st) != 0) continue;
        files.push_back({p, static_cast<int64_t>(st.st_size), mtime_ns(st)});
    }
    // seen holds only the files this pass reached. The returns below skip the removal of vanished
    // files, so an interrupted pass deletes nothing.
    std::set<std::string> seen;
    size_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    // Files are written in batches of about half a second each: one commit per file would cost
    // far more than the files themselves, and each batch is visible to searches once committed.
    auto batch_since = std::chrono::steady_clock::now();
    // One transaction spans many files. The destructor commits on every early return (stop,
    // removal, pause), so the files already written are kept.
    struct Batch {
        KnowledgeIndex* self;
        bool open = false;
        void begin() {
            if (open) return;
            std::lock_guard<std::mutex> lock(self->db_mutex_);
            open = static_cast<bool>(exec(self->db_, "BEGIN"));
        }
        void commit() {
            if (!open) return;
            std::lock_guard<std::mutex> lock(self->db_mutex_);
            // It commits the batch, though the term counts themselves may wait (see
            // commit_counted).
            self->commit_counted(false);
            open = false;
        }
        ~Batch() { commit(); }
    } batch{this};
    emit("knowledge:progress", {{"folder", folder}, {"done", 0}, {"total", files.size()}});
    for (const Found& f : files) {
        if (stop.stop_requested()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool gone = std::none_of(folders_.begin(), folders_.end(), [&](const Folder& x) { return x.path == folder; });
            if (gone) return;
            // Paused: the folder waits and is taken up again on resume.
            if (paused_) {
                // Re-queued without touching dirty_since_, so it resumes at once. Files written
                // before the pause match their stamps and are not read again.
                dirty_.insert(folder);
                return;
            }
        }
        seen.insert(f.path.string());
        batch.begin();
        // A failed file is logged and has no stamp written, so the next pass tries it again.
        if (auto indexed = index_file(folder, f.path, f.size, f.mtime); !indexed)
            log_line("knowledge: " + f.path.string() + ": " + indexed.error());
        // A batch closes after the first file that finishes more than 500 ms after the batch
        // began.
        if (std::chrono::steady_clock::now() - batch_since > std::chrono::milliseconds(500)) {
            batch.commit();
            batch_since = std::chrono::steady_clock::now();
        }
        ++done;
        // Progress goes out at most every 250 ms, plus once on the last file. An empty folder
        // sends only the initial {done 0, total 0}.
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::milliseconds(250) || done == files.size()) {
            emit("knowledge:progress", {{"folder", folder}, {"done", done}, {"total", files.size()}});
            last_progress = std::chrono::steady_clock::now();
        }
    }
    batch.commit();
    // Files that went away leave the index.
    {
        // This catches rows whose files were deleted, or are now excluded, unreadable by name, or
        // failed stat during the walk.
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
            // The texts must be read for uncounting before their rows are deleted.
            uncount_passages(id);
            Statement p(db_, "DELETE FROM passages WHERE file_id = ?1");
            if (p) p.bind(1, id).step();
            Statement r(db_, "DELETE FROM files WHERE id = ?1");
            if (r) r.bind(1, id).step();
        }
        Statement stamp(db_, "UPDATE folders SET updated_at = ?2 WHERE path = ?1");
        if (stamp) stamp.bind(1, folder).bind(2, unix_time_ms()).step();
        // final forces the term counts to be written with this last commit of the pass.
        commit_counted(true);
    }
    count_passages();
    set_state("ready", true);
}

// Size and modification time decide whether the file is read at all. The content hash then decides
// whether its passages are replaced. record writes the outcome.
Result<void> KnowledgeIndex::index_file(const std::string& folder, const fs::path& file, int64_t size, int64_t mtime) {
    const std::string path = file.string();
    std::lock_guard<std::mutex> lock(db_mutex_);
    int64_t id = 0;
    std::string old_hash;
    {
        Statement row(db_, "SELECT id, size, mtime, hash FROM files WHERE path = ?1");
        if (row && row.bind(1, path).step() == SQLITE_ROW) {
            // Any difference in either value means a re-read.
            if (row.integer(1) == size && row.integer(2) == mtime) return ok_result();
            id = row.integer(0);
            // Files kept out by an error were stored with an empty hash, so their content is
            // always split again.
            old_hash = row.null(3) ? "" : row.text(3);
        }
    }
    // A null `passages` keeps the stored passages and only moves the stamp. &kNone clears them,
    // which is the error case. A list replaces them.
    auto record = [&](const std::string& hash, const std::string& error, const std::vector<Passage>* passages) -> Result<void> {
        // A savepoint inside the folder's batch: a file that fails leaves nothing half written.
        ZARN_TRY(exec(db_, "SAVEPOINT file"));
        // Counted apart and merged only after RELEASE, so a file that fails leaves counts_ as it
        // was.
        TermCounts file_counts(*tokenizer_);
        std::vector<std::pair<int64_t, size_t>> file_lengths;
        // The passages a file had no longer count (read before they go).
        auto uncount_old = [&](int64_t file) {
            Statement old(db_, "SELECT text FROM passages WHERE file_id = ?1");
            if (!old) return;
            old.bind(1, file);
            while (old.step() == SQLITE_ROW) file_counts.passage(old.text(0), -1);
        };
        // The message is taken before the rollback can replace it.
        auto fail = [&]() -> Result<void> {
            std::string why = sqlite3_errmsg(db_);
            (void)exec(db_, "ROLLBACK TO file");
            (void)exec(db_, "RELEASE file");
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
            // For a new file, there are no old passages to uncount.
            uncount_old(id);
            Statement clear(db_, "DELETE FROM passages WHERE file_id = ?1");
            if (!clear || clear.bind(1, id).step() != SQLITE_DONE) return fail();
            Statement add(db_, "INSERT INTO passages(file_id, line_start, line_end, page, text) VALUES (?1, ?2, ?3, ?4, ?5)");
            if (!add) return fail();
            for (const Passage& p : *passages) {
                add.bind(1, id).bind(2, int64_t{p.line_start}).bind(3, int64_t{p.line_end}).bind(4, int64_t{p.page}).bind(5, p.text);
                if (add.step() != SQLITE_DONE) return fail();
                add.reset();
                // Each new rowid is paired with the value file_counts.passage returns for that
                // text. These are the lengths published with the batch's commit.
                file_lengths.emplace_back(sqlite3_last_insert_rowid(db_), file_counts.passage(p.text, +1));
            }
        }
        ZARN_TRY(exec(db_, "RELEASE file"));
        // The file is in: its terms count with the batch's, its passages' lengths go out with it.
        counts_->merge(std::move(file_counts));
        batch_lengths_.insert(batch_lengths_.end(), file_lengths.begin(), file_lengths.end());
        return ok_result();
    };
    static const std::vector<Passage> kNone;
    // A file that is too large gets a row with its error and no passages, so it is not retried
    // until its stamp changes.
    if (size > static_cast<int64_t>(kMaxFileBytes)) return record("", "larger than 20 MB: not indexed", &kNone);
    std::ifstream in(file, std::ios::binary);
    // errno still holds the failed open's cause here.
    if (!in) return record("", std::string("cannot be read: ") + std::strerror(errno), &kNone);
    std::ostringstream buffer;
    // The whole file is read into memory; the size check above is made against the stat taken
    // during the walk.
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    const std::string hash = content_hash(bytes);
    // Touched but not changed: only the stamp moves.
    if (!old_hash.empty() && hash == old_hash) return record(hash, "", nullptr);
    auto passages = passages_of(file.filename().string(), bytes);
    if (!passages) return record(hash, passages.error(), &kNone);
    return record(hash, "", &*passages);
}

// Uses the batch's counts_ directly, unlike record's per-file counts. It runs under db_mutex_
// inside the open transaction.
void KnowledgeIndex::uncount_passages(int64_t file) {
    Statement old(db_, "SELECT text FROM passages WHERE file_id = ?1");
    if (!old) return;
    old.bind(1, file);
    while (old.step() == SQLITE_ROW) counts_->passage(old.text(0), -1);
}

// For example, counts written at 0 s and a batch at 4 s: the flag is set once and the counts keep
// gathering. At 11 s, or on final, they are written and the flag is removed in the same
// transaction.
void KnowledgeIndex::commit_counted(bool final) {
    // Writing the counts costs about as much for one file as for a thousand, so they gather
    // for ten seconds (or the rest of the pass). Meanwhile the database says they are behind,
    // so a pass cut short has them counted again on the next start.
    const auto now = std::chrono::steady_clock::now();
    Result<void> counted = ok_result();
    // With no counts pending, the batch is simply committed.
    if (!counts_->empty()) {
        if (final || now - counts_written_ >= std::chrono::seconds(10)) {
            counted = counts_->write(db_);
            if (counted) counted = exec(db_, "DELETE FROM flags WHERE name = 'terms_stale'");
            // The timer moves even when the write failed; that failure undoes the batch below.
            counts_written_ = now;
            counts_behind_ = false;
        } else if (!counts_behind_) {
            counted = exec(db_, "INSERT OR REPLACE INTO flags(name, value) VALUES ('terms_stale', 1)");
            counts_behind_ = counted.ok();
        }
    }
    // Lengths are published only after the commit, so searches never see lengths for passages they
    // cannot read.
    if (counted && exec(db_, "COMMIT")) {
        lengths_.add(batch_lengths_);
        batch_lengths_.clear();
        return;
    }
    batch_lengths_.clear();
    // The batch is undone; the counts gathered so far no longer match what is stored, so all
    // are counted again, and the batch's files, whose stamps went with it, are read again on
    // the next pass.
    log_line("knowledge: a batch could not be written: " + (counted ? std::string(sqlite3_errmsg(db_)) : counted.error()));
    (void)exec(db_, "ROLLBACK");
    // The gathered counts may include earlier, committed batches that were never written. Dropping
    // them is why the full recount that run performs is requested.
    counts_->clear();
    counts_behind_ = false;
    recount_due_ = true;
}

}  // namespace zarn::knowledge
