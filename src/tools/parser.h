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
// Only elements at the top level of the answer are calls: the text is read from left to right,
// and an element found there (a tool, an extra tool, or a shell alias) is consumed whole, so a
// tool tag written inside another call's arguments (a file's content, a commit message, a shell
// alias's command) is data and never a call. An element ends at the first closing tag of its own
// name; an opening tag without one is passed over. Tags are case-sensitive and an opening tag
// with attributes is not a call. Child elements become params (not nested: a child's text is
// taken literally up to its own closing tag); an element without children keeps its trimmed text
// as "_body", and so does every element of a tool whose text is markup of its own (update_plan,
// spawn_agents), whatever tags it holds. A shell alias (run, bash, cmd, shell, command) yields an execute_command call unless
// its trimmed text is empty or a tool name; `<command>` inside execute_command is its argument.
//
// Calls come grouped by the order of TOOL_NAMES, each name's calls in text order, then the calls
// of `extra_names` (tools that exist only while the program runs: the MCP servers' tools, named
// "mcp__...") in the order of the list, then the execute_command calls made from the aliases
// (run, bash, cmd, shell, then command).
//
// Pure and total: malformed input yields fewer calls, never an error. Runs in time linear in the
// length of `text` times the number of names.
std::vector<ToolCall> parse_calls(std::string_view text, std::span<const std::string> extra_names = {});

}  // namespace zarn
