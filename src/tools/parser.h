#pragma once
// Finds the tool calls the model wrote into a finished answer.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_call.h"

namespace zarn {

// Every tool call in `text`, an element per call: `<read_file><path>a.txt</path></read_file>`.
//
// Calls come grouped by the order of TOOL_NAMES, each name's calls in text order, then the
// execute_command calls made from the shell aliases (run, bash, cmd, shell, then command). An
// element ends at the first closing tag of its own name; tags are case-sensitive and an opening
// tag with attributes is not a call. Child elements become params (not nested: a child's text is
// taken literally up to its own closing tag); an element without children keeps its trimmed text
// as "_body". An alias element yields a call unless its trimmed text is empty or a tool name.
// A `<command>` element counts as an alias only when it does not start inside another tool or
// alias element, so `<execute_command><command>ls</command></execute_command>` is one call.
//
// `extra_names` are tools that exist only while the program runs (the MCP servers' tools, named
// "mcp__..."): their calls follow the built-in tools' calls, grouped in the order of the list,
// and a shell alias inside one of them is not a call either.
//
// Pure and total: malformed input yields fewer calls, never an error. Runs in time linear in the
// length of `text` times the number of names.
std::vector<ToolCall> parse_calls(std::string_view text, std::span<const std::string> extra_names = {});

}  // namespace zarn
