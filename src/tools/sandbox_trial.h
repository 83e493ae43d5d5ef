#pragma once
// Trying a command before it touches real files: the command runs confined by the sandbox, and
// the folders it may write in are overlays, so everything it writes there is kept aside. What it
// would change is listed (added, modified, deleted files, with a diff for text), and the user then
// applies the changes to the real folders or discards them. The command never runs twice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tools/command_sandbox.h"
#include "tools/file_tools.h"

namespace zarn {

struct TrialChange {
    enum class Kind { Added, Modified, Deleted };
    Kind kind = Kind::Added;
    std::string path;      // the real path it would change
    bool folder = false;   // a whole folder added or deleted
    bool link = false;     // a symbolic link
    std::optional<uintmax_t> size_before, size_after;
    std::string diff;      // a unified diff, for text files only
};

const char* kind_name(TrialChange::Kind kind);

// What the real side of one changed path looked like when the trial ended, so Apply can tell
// whether the user (or anything else) changed it since.
struct RealStamp {
    bool exists = false;
    uintmax_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t ino = 0;
    unsigned mode = 0;
};

struct TrialLayer {
    std::string folder;  // the real folder
    std::string upper;   // where the trial's writes beneath it went
    std::string work;
};

struct Trial {
    std::string scratch;                 // our folder holding the layers; removed by discard
    std::vector<TrialLayer> layers;
    std::vector<std::string> closed;     // writable folders the trial could not overlay, closed to it
    std::vector<TrialChange> changes;
    std::vector<RealStamp> stamps;       // one per change
    ToolResult result;                   // what the command answered, as execute_command words it
};

// Whether trials can run here (Landlock, unprivileged user namespaces and overlays); the reason
// when they cannot. Probed once by running a tiny trial.
Result<void> trial_available();

// Runs `command` in `cwd` as a trial under `sandbox` (its writable folders become the overlays;
// one beneath another is covered by the outer one). `scratch_bases` are candidate folders for the
// layers, the first that is not inside an overlaid folder is used.
Result<Trial> run_trial(const std::string& command, const std::string& cwd, const CommandSandbox& sandbox,
                        const CommandLimits& limits, const std::vector<std::string>& scratch_bases);

// Copies the trial's changes into the real folders. Refuses, changing nothing, when a real file
// it would change is no longer as it was when the trial ended. Answers how many changes it made.
Result<size_t> apply_trial(const Trial& trial);

// Removes the trial's layers. Safe to call more than once.
void discard_trial(const Trial& trial);

// Removes the layers of trials whose application is no longer running (a crash or a kill left
// them) from each of `scratch_bases`.
void remove_stale_trials(const std::vector<std::string>& scratch_bases);

// The changes as the page shows them.
nlohmann::json trial_changes_json(const Trial& trial);

}  // namespace zarn
