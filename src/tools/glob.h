#pragma once
// A small glob matcher over the file system: "*" and "?" within one name, "[...]" character
// classes ("!" or "^" negates, "a-z" ranges), "**" as a whole component for any number of
// folders (several in a row count as one). Case-sensitive; hidden entries included; results
// sorted; symbolic links to folders are not followed by "**", so link loops cannot trap it.
//
// The walk reads each folder at most once, whatever the pattern: it carries the set of pattern
// positions still open at a folder instead of trying every way "**" could split a path, so a
// pattern such as "**/**/**/*" costs what "**/*" costs. It stops at the caller's stop token and
// at its limits, and says which folders it could not read.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

struct GlobEntry {
    std::string path;   // the full path, as the pattern's fixed part spelled it
    bool is_file;       // a regular file (after following a final symbolic link)
};

// Folders whose contents the caller will throw away anyway may be pruned early: `prune` gets a
// folder's path and answers true to skip everything below it.
using GlobPrune = std::function<bool(std::string_view dir_path)>;

struct GlobLimits {
    std::stop_token stop;
    size_t max_entries = 100000;  // matches collected before the walk ends
    size_t max_folders = 200000;  // folders read before the walk ends
};

struct GlobUnreadable {
    std::string path;
    int error;  // errno of opening the folder
};

struct GlobResult {
    std::vector<GlobEntry> entries;  // sorted by path, each once
    bool stopped = false;            // the stop token ended the walk early
    bool cut = false;                // a limit ended the walk early: there may be more matches
    size_t folders_read = 0;         // folders the walk looked into
    std::vector<GlobUnreadable> unreadable;
};

// All entries matching `pattern`, sorted by path; nullopt when the pattern is malformed.
std::optional<GlobResult> glob_walk(std::string_view pattern, const GlobPrune& prune = nullptr,
                                    const GlobLimits& limits = {});

// The entries alone, for callers that need no limits or reports.
std::optional<std::vector<GlobEntry>> glob_paths(std::string_view pattern,
                                                 const GlobPrune& prune = nullptr);

// Whether one name matches one pattern component (no "/"). nullopt when malformed.
std::optional<bool> glob_match_name(std::string_view pattern, std::string_view name);

}  // namespace zarn
