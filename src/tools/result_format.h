#pragma once
// Renders a tool's outcome as the block of text the model reads back.
#include <string>
#include <string_view>

#include "tools/tool_call.h"

namespace zarn {

// `<tool_result tool="NAME" status="SUCCESS|ERROR">`, a line feed, the output unchanged, then
// (only with an error) a line feed and "Error: " with the error text, then a line feed and
// `</tool_result>`.
std::string format_result(std::string_view tool_name, const ToolResult& result);

}  // namespace zarn
