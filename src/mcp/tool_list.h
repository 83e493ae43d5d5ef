#pragma once
// What a server's tools/list answer becomes before the model or the page sees any of it: the
// limits a server's list must keep, every server text cleaned before it reaches the system
// prompt, tool names unique per server, and each tool's lines of the prompt.
//
// A server is code the user chose to run, but its tool list is text we did not write: it goes
// into every request's system prompt and into the page's events. So every string in it is
// treated as data (one line, control and direction characters gone, our tool tags
// neutralised, cut to a length), a schema whose argument names could not be written as tags is
// refused, and the list, each description, each schema and all the servers' tools together in
// the prompt have limits.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::mcp {

// Tools kept from one server; a longer list is cut and the server shows why.
inline constexpr size_t kMaxToolsPerServer = 256;
// A description longer than this is cut, with a note saying so.
inline constexpr size_t kMaxDescriptionChars = 2048;
// A tool whose input schema, written as compact JSON, is longer than this is refused.
inline constexpr size_t kMaxSchemaBytes = 32 * 1024;
// What the MCP tools of every server together may add to the system prompt; the tools that do
// not fit are left out, in server-name order, and listed with the reason.
inline constexpr size_t kMaxPromptShareBytes = 128 * 1024;
// An argument name becomes a tag the model writes: letters, digits and "_", not starting with
// a digit, at most this long.
inline constexpr size_t kMaxArgumentNameChars = 64;
// A tool name longer than this is refused (its exposed name is shortened anyway).
inline constexpr size_t kMaxToolNameChars = 256;

// One tool as the model and the page see it.
struct ToolInfo {
    std::string server;
    std::string name;          // the server's own name for it
    std::string exposed_name;  // mcp__<server>__<tool>, unique within its server
    std::string description;   // cut to kMaxDescriptionChars, with a note
    nlohmann::json input_schema;
    std::string fingerprint;  // see tool_fingerprint
    bool enabled = true;
    // Why the tool can never be offered as the server describes it ("" when it can).
    std::string refused;
    // The size of its lines in the prompt (prompt_entry), for the prompt's budget.
    size_t prompt_bytes = 0;
};

// Server text as the prompt shows it: valid UTF-8 on one line (line breaks, tabs, other control
// characters and bidirectional controls become spaces), our tool tags neutralised, and at most
// `max_chars` characters, ending in "…" when cut.
std::string prompt_text(std::string_view text, size_t max_chars);

// Whether `name` can be an argument tag: [A-Za-z_][A-Za-z0-9_]*, up to kMaxArgumentNameChars.
bool is_argument_name(std::string_view name);

// One entry of a tools/list answer as a ToolInfo without its exposed name (see
// assign_exposed_names); nullopt for an entry without a usable name. Problems that make the
// tool unusable are set in `refused`; an oversized schema is not kept.
std::optional<ToolInfo> read_tool(const std::string& server, const nlohmann::json& entry);

// Gives each tool its exposed name, unique within the list. Names that come out the same once
// cleaned ("a/b" and "a_b", or names in other scripts, which become underscores) keep the plain
// name for the one whose own name needed no cleaning and get "_" plus six hex digits of a hash
// of their own name for the others (more digits if even that collides), so the same tools get
// the same names whatever order the server lists them in.
void assign_exposed_names(std::vector<ToolInfo>& tools);

// The tool's lines in the system prompt: its name and description, its arguments with their
// types, allowed values and descriptions, and an example call. Every server string in it is
// cleaned by prompt_text.
std::string prompt_entry(const ToolInfo& tool);

// The system prompt's section for these tools. Empty when there are none.
std::string prompt_section(const std::vector<ToolInfo>& tools);

}  // namespace zarn::mcp
