#pragma once
// A small glob matcher over the file system: "*" and "?" within one name, "[...]" character
// classes ("!" or "^" negates, "a-z" ranges), "**" as a whole component for any number of
// folders. Case-sensitive; hidden entries included; results sorted; unreadable folders skipped;
// symbolic links to folders are not followed by "**", so link loops cannot trap it.
#include <functional>
#include <optional>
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

// All entries matching `pattern`, sorted by path; nullopt when the pattern is malformed.
std::optional<std::vector<GlobEntry>> glob_paths(std::string_view pattern,
                                                 const GlobPrune& prune = nullptr);

// Whether one name matches one pattern component (no "/"). nullopt when malformed.
std::optional<bool> glob_match_name(std::string_view pattern, std::string_view name);

}  // namespace zarn
