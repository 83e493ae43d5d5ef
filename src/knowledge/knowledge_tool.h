#pragma once
// The model's search_knowledge tool: the best passages of the user's knowledge folders.
#include <string>

#include "tools/dispatcher.h"

namespace zarn {

ToolResult search_knowledge_tool(const ToolContext& ctx, const std::string& query, const std::string& folder);

}  // namespace zarn
