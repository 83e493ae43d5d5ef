#pragma once
// Opening a file for writing only when it lies beneath one of a few folders, for the file tools
// under a sandbox. The check is made by the kernel while it resolves the path (no "..", no
// symbolic link and no mount point may lead out of the folder), so a path that looks inside but
// resolves outside, or is swapped for a link between a check and the open, is refused.
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct WriteBeneathRules {
    std::vector<std::string> roots;       // folders (and what is beneath them) that may be written
    std::vector<std::string> forbidden;   // folders beneath a root that still may not be (secrets)
};

// The descriptor of `path` (absolute) opened for writing, without truncating it, created (mode
// 0666 less the umask) when it does not exist, with its missing folders when `make_folders`.
// The caller closes it. Errors name the path and say why: outside the folders, a secret folder,
// or the system's reason.
Result<int> open_for_writing_beneath(const WriteBeneathRules& rules, const std::string& path, bool make_folders);

// Whether `path` (absolute, normalised) lies beneath `folder` (or is it).
bool path_beneath(const std::string& path, const std::string& folder);

}  // namespace zarn
