#pragma once
// Which file a click on a citation may open: a file the knowledge index reads, inside one of its
// folders. Answers are written by the model, so a link in one may name any path; opening only
// indexed documents keeps a click from launching whatever else a link names (a script, a
// program, a file the user excluded).
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace zarn::knowledge {

// The file's real path (symbolic links resolved) when `path` names a readable, not excluded
// file inside one of the folders of `listed` (KnowledgeIndex::list()); the reason otherwise.
Result<std::string> file_to_open(const nlohmann::json& listed, const std::string& path);

// A file: address for a path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace zarn::knowledge
