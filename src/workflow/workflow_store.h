#pragma once
// The saved workflows: the list in memory and the file that keeps it between runs.
// Every member function may be called from any thread: one mutex guards the list, and the file
// is written while holding it, so writes never interleave and each holds the list as it was then.
//
// The file may be edited by hand while the application runs. Before the list is read or
// changed, the store looks at the file (a stat, and the content only when that changed); when it
// holds something other than what the store last read or wrote, the store reloads it first, so
// the change being made lands on the user's edit instead of overwriting it.
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "workflow/workflow_record.h"

namespace zarn {

// The workflows in a file's text, or nothing unless the text is exactly one JSON array of
// readable records (surrounding white space allowed). Never throws.
std::optional<std::vector<Workflow>> read_workflow_list(std::string_view text);

class WorkflowStore {
  public:
    using Clock = std::function<int64_t()>;

    // `file` is the workflow file (desk-workflows.json). `now_ms` answers the current time in
    // milliseconds since the epoch; empty means the system clock.
    explicit WorkflowStore(std::filesystem::path file, Clock now_ms = {});

    // Replaces the list with the file's. A missing or unreadable file leaves the list empty; an
    // unreadable one is renamed aside (to "<file>.unreadable-<ms>") before the first write.
    // Every other call reads the file first too when it has not been read yet.
    void load();

    // Copies, in creation order.
    std::vector<Workflow> list() const;
    nlohmann::ordered_json list_json() const;

    // Adds a workflow from a command's arguments (name, prompt, schedule, enabled) and saves.
    // Fails only when the schedule holds values out of range; the list is then unchanged.
    Result<Workflow> create(const nlohmann::json& args);

    // Replaces whole keys of the first workflow with this id and saves. Only name, prompt,
    // schedule and enabled may change (check_workflow_changes): anything else is an error naming
    // the field, and nothing changes. Nothing when there is no such workflow; an error (and no
    // change) when the schedule holds values out of range. nextRun is always recomputed.
    Result<std::optional<Workflow>> update(const std::string& id, const nlohmann::json& changes);

    // Flips `enabled` of the first workflow with this id, as update does.
    Result<std::optional<Workflow>> toggle(const std::string& id);

    // Removes every workflow with this id and saves.
    void remove(const std::string& id);

    // Writes the whole list to the file. A failure is logged; the list in memory stays as is.
    void persist();

    // Marks the first workflow with this id as running (lastRun = now) and answers its prompt,
    // or nothing when there is no such workflow. Does not save.
    std::optional<std::string> start_run(const std::string& id);

    // Records how a run ended on the first workflow with this id (if any): status, the start of
    // the output, and the next run time. Does not save.
    void set_result(const std::string& id, bool success, const std::string& output);

    // Ids of the enabled, scheduled workflows whose next run time has come, in list order.
    std::vector<std::string> due_ids() const;

    const std::filesystem::path& file() const { return file_; }

  private:
    // What the store last knew of the file, to notice a change made by someone else.
    struct FileStamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtime_ns = 0, ctime_ns = 0;
        size_t hash = 0;  // of the content
        bool operator==(const FileStamp&) const = default;
    };
    // Reloads the list when the file changed since it was last read or written here.
    void refresh_locked() const;
    void persist_locked();
    static std::optional<FileStamp> stat_file(const std::filesystem::path& file);

    Result<std::optional<Workflow>> apply_changes_locked(size_t index,
                                                         const nlohmann::json& changes,
                                                         int64_t now);
    bool set_aside_unreadable_file_locked(int64_t now);

    const std::filesystem::path file_;
    const Clock now_ms_;
    mutable std::mutex mutex_;
    // Mutable: reading the list may first reload it from a file edited by hand.
    mutable std::vector<Workflow> workflows_;
    // The file exists but could not be read as a workflow list; it is kept (renamed aside)
    // before anything replaces it, so a hand-editing mistake never costs the user their data.
    mutable bool unreadable_file_ = false;
    mutable FileStamp known_;
    mutable bool loaded_ = false;  // the file has been looked at once
};

}  // namespace zarn
