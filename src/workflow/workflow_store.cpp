#include "workflow/workflow_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <utility>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/random.h"
#include "workflow/schedule.h"

namespace zarn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<size_t> find_first(const std::vector<Workflow>& list, const std::string& id) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) return i;
    }
    return std::nullopt;
}

// Only enabled workflows with a timed schedule ever get a next run time.
bool is_scheduled(const Workflow& w) {
    return w.enabled && w.schedule.type != "manual";
}

std::optional<int64_t> planned_next_run(const Workflow& w, int64_t now) {
    return is_scheduled(w) ? next_run(w.schedule, now) : std::nullopt;
}

// "wf_<ms>_<random 32-bit number in lower-case hex, no leading zeros>".
std::string new_workflow_id(int64_t now) {
    std::string hex = secure_random_hex(4);
    const size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return "wf_" + std::to_string(now) + "_" + hex;
}

}  // namespace

// The workflows in a file's text, or nothing unless the text is exactly one JSON array of
// readable records. The parser is asked not to throw, and anything else that might is caught,
// because this text may have been edited by hand into any shape at all.
std::optional<std::vector<Workflow>> read_workflow_list(std::string_view text) {
    try {
        auto whole = read_json(text);
        if (!whole || !whole->is_array()) return std::nullopt;
        const json& parsed = *whole;
        std::vector<Workflow> out;
        out.reserve(parsed.size());
        for (const json& item : parsed) {
            std::optional<Result<Workflow>> read = read_workflow(item, ScheduleSource::file);
            if (!read || !read->ok()) return std::nullopt;
            out.push_back(std::move(read->value()));
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

WorkflowStore::WorkflowStore(std::filesystem::path file, Clock now_ms)
    : file_(std::move(file)), now_ms_(now_ms ? std::move(now_ms) : Clock(unix_time_ms)) {}

std::optional<WorkflowStore::FileStamp> WorkflowStore::stat_file(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

void WorkflowStore::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = false;
    workflows_.clear();
    unreadable_file_ = false;
    refresh_locked();
}

void WorkflowStore::refresh_locked() const {
    std::optional<FileStamp> now = stat_file(file_);
    if (!now) return;  // cannot even look: keep what we have
    now->hash = known_.hash;
    if (loaded_ && *now == known_) return;
    if (!now->exists) {
        // Gone (or never there). The list in memory is the only copy left: keep it, and the
        // next save writes it again.
        known_ = *now;
        loaded_ = true;
        return;
    }
    std::string text;
    if (const int err = read_whole_file(file_, text); err != 0) {
        if (err == ENOENT || err == ENOTDIR) return;
        unreadable_file_ = true;
        known_ = *now;
        loaded_ = true;
        return;
    }
    now->hash = std::hash<std::string>{}(text);
    const bool reloading = loaded_;
    if (reloading && now->hash == known_.hash) {
        known_ = *now;  // touched, not changed
        return;
    }
    known_ = *now;
    loaded_ = true;
    if (std::optional<std::vector<Workflow>> parsed = read_workflow_list(text)) {
        if (reloading) log_line("workflow file changed on disk; reloaded it before going on");
        workflows_ = std::move(*parsed);
        unreadable_file_ = false;
    } else {
        // Kept aside before the next save, as at start-up; the list in memory stays in use.
        if (reloading) log_line("workflow file changed on disk and cannot be read; it will be kept aside");
        unreadable_file_ = true;
    }
}

std::vector<Workflow> WorkflowStore::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    return workflows_;
}

ordered_json WorkflowStore::list_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    ordered_json out = ordered_json::array();
    for (const Workflow& w : workflows_) out.push_back(workflow_to_json(w));
    return out;
}

Result<Workflow> WorkflowStore::create(const json& args) {
    const int64_t now = now_ms_();
    Workflow w;
    if (args.is_object()) {
        if (auto it = args.find("name"); it != args.end() && it->is_string()) w.name = *it;
        if (auto it = args.find("prompt"); it != args.end() && it->is_string()) w.prompt = *it;
        if (auto it = args.find("schedule"); it != args.end()) {
            // A schedule of the wrong shape falls back to manual; values out of range are refused.
            if (auto read = read_schedule(*it, ScheduleSource::command)) {
                if (!read->ok()) return make_error(read->error());
                w.schedule = std::move(read->value());
            }
        }
        if (auto it = args.find("enabled"); it != args.end() && it->is_boolean()) w.enabled = *it;
    }
    try {
        w.id = new_workflow_id(now);
    } catch (const std::exception& e) {
        return make_error(std::string("Could not create the workflow: ") + e.what());
    }
    w.createdAt = now;
    w.lastStatus = "idle";
    w.nextRun = planned_next_run(w, now);
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    workflows_.push_back(w);
    persist_locked();
    return w;
}

Result<std::optional<Workflow>> WorkflowStore::apply_changes_locked(size_t index,
                                                                    const json& changes,
                                                                    int64_t now) {
    // Going through the JSON form means a change is checked exactly as a record in the file is,
    // and whole values are replaced: a new schedule replaces the old one entirely.
    json record = json(workflow_to_json(workflows_[index]));
    if (changes.is_object()) {
        for (const auto& [key, value] : changes.items()) record[key] = value;
    }
    std::optional<Result<Workflow>> read = read_workflow(record, ScheduleSource::command);
    if (!read) return std::optional<Workflow>{};
    if (!read->ok()) return make_error(read->error());
    Workflow w = std::move(read->value());
    w.nextRun = planned_next_run(w, now);
    workflows_[index] = w;
    return std::optional<Workflow>(std::move(w));
}

Result<std::optional<Workflow>> WorkflowStore::update(const std::string& id, const json& changes) {
    ZARN_TRY(check_workflow_changes(changes));
    const int64_t now = now_ms_();
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    const std::optional<size_t> index = find_first(workflows_, id);
    if (!index) return std::optional<Workflow>{};
    Result<std::optional<Workflow>> outcome = apply_changes_locked(*index, changes, now);
    if (outcome.ok() && outcome.value()) persist_locked();
    return outcome;
}

Result<std::optional<Workflow>> WorkflowStore::toggle(const std::string& id) {
    const int64_t now = now_ms_();
    // Reading the current state and flipping it under one lock, so two toggles at once always
    // end where they started.
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    const std::optional<size_t> index = find_first(workflows_, id);
    if (!index) return std::optional<Workflow>{};
    const json changes = {{"enabled", !workflows_[*index].enabled}};
    Result<std::optional<Workflow>> outcome = apply_changes_locked(*index, changes, now);
    if (outcome.ok() && outcome.value()) persist_locked();
    return outcome;
}

void WorkflowStore::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    std::erase_if(workflows_, [&](const Workflow& w) { return w.id == id; });
    persist_locked();
}

bool WorkflowStore::set_aside_unreadable_file_locked(int64_t now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file_, ec))) {
        unreadable_file_ = false;  // gone meanwhile; nothing left to keep
        return true;
    }
    fs::path kept;
    for (int n = 0;; ++n) {
        kept = file_;
        kept += ".unreadable-" + std::to_string(now);
        if (n > 0) kept += "-" + std::to_string(n);
        if (!fs::exists(fs::symlink_status(kept, ec))) break;
    }
    fs::rename(file_, kept, ec);
    if (ec) {
        log_line("workflow file could not be read and could not be kept aside (" + ec.message() +
                 "); left " + file_.string() + " unchanged and did not save the workflows");
        return false;
    }
    unreadable_file_ = false;
    log_line("workflow file could not be read; kept it as " + kept.string());
    return true;
}

void WorkflowStore::persist() {
    std::lock_guard<std::mutex> lock(mutex_);
    persist_locked();
}

void WorkflowStore::persist_locked() {
    const int64_t now = now_ms_();
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);

    if (unreadable_file_ && !set_aside_unreadable_file_locked(now)) return;
    ordered_json list = ordered_json::array();
    for (const Workflow& w : workflows_) list.push_back(workflow_to_json(w));
    // Replacing ill-formed UTF-8 rather than throwing: a stray byte in a name must not stop
    // the whole list from being saved.
    const std::string text = list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    if (Result<void> written = write_file_atomically(file_, text); !written) {
        log_line("could not save the workflows: " + written.error());
        return;
    }
    if (std::optional<FileStamp> stamp = stat_file(file_)) {
        known_ = *stamp;
        known_.hash = std::hash<std::string>{}(text);
    }
}

std::optional<std::string> WorkflowStore::start_run(const std::string& id) {
    const int64_t now = now_ms_();
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();  // a prompt edited by hand is the one that runs
    const std::optional<size_t> index = find_first(workflows_, id);
    if (!index) return std::nullopt;
    Workflow& w = workflows_[*index];
    w.lastStatus = "running";
    w.lastRun = now;
    return w.prompt;
}

void WorkflowStore::set_result(const std::string& id, bool success, const std::string& output) {
    const int64_t now = now_ms_();
    std::string clipped = clip_workflow_output(output);
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    const std::optional<size_t> index = find_first(workflows_, id);
    if (!index) return;
    Workflow& w = workflows_[*index];
    w.lastStatus = success ? "success" : "error";
    w.lastOutput = std::move(clipped);
    w.nextRun = planned_next_run(w, now);
}

std::vector<std::string> WorkflowStore::due_ids() const {
    const int64_t now = now_ms_();
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_locked();
    std::vector<std::string> due;
    for (const Workflow& w : workflows_) {
        if (is_scheduled(w) && w.nextRun && now >= *w.nextRun) due.push_back(w.id);
    }
    return due;
}

}  // namespace zarn
