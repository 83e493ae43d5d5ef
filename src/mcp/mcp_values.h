#pragma once
// The pure conversions between MCP and our tool grammar: the tag name an MCP tool gets, the
// model's child elements turned into the tool's JSON arguments by its input schema, a
// tools/call result turned into the text the model reads, and the approval fingerprint.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tools/tool_call.h"

namespace zarn::mcp {

inline constexpr std::string_view kToolPrefix = "mcp__";
inline constexpr size_t kMaxToolNameLength = 64;
// What one result may put in front of the model; the rest goes to a file.
inline constexpr size_t kMaxResultChars = 40000;

// "mcp__<server>__<tool>" with every character outside [A-Za-z0-9_-] replaced by "_". Names
// longer than 64 characters keep their first 47 and end in "_" plus 16 hex digits of a hash of
// the whole name, so two long names stay apart.
std::string exposed_tool_name(std::string_view server, std::string_view tool);

inline bool is_mcp_tool_name(std::string_view name) { return name.rfind(kToolPrefix, 0) == 0; }

// A stable hash (FNV-1a, 64 bits) as 16 hex digits.
std::string stable_hash(std::string_view text);

// What an "always allow" remembers for an MCP tool: its name and a hash of its description and
// input schema, so a tool that changes after it was allowed asks again.
std::string tool_fingerprint(const std::string& description, const nlohmann::json& input_schema);

// The call's child elements as the tool's arguments. Each element is one argument: a string
// unless the schema gives the property another type, then parsed (numbers, integers, booleans,
// null, and arrays or objects as JSON). A call written as bare text fills the schema's only
// property. Missing required arguments and values that do not parse are clear errors.
Result<nlohmann::json> convert_arguments(const std::map<std::string, std::string>& params,
                                         const nlohmann::json& input_schema);

// Every "<" that would open or close one of our own tool tags (a built-in tool, a shell alias,
// "command", "tool_result" or any "mcp__" name) becomes "&lt;", so text a server returns can
// never pass for a tool call or end the result block it is shown in.
std::string neutralise_tool_tags(std::string_view text);

// How many saved results are kept, for how long, and how many bytes of them in all.
inline constexpr size_t kMaxSavedResults = 50;
inline constexpr std::chrono::hours kSavedResultLifetime{24 * 7};
inline constexpr uintmax_t kMaxSavedResultBytes = uintmax_t{256} << 20;

// Where results too long for the model are kept (files named "mcp__<...>-<random>.txt"), and
// how many of them: the newest ones, within all three limits, stay; the others are removed.
struct OverflowStore {
    std::filesystem::path dir;
    size_t max_files = kMaxSavedResults;
    std::chrono::hours lifetime = kSavedResultLifetime;
    uintmax_t max_bytes = kMaxSavedResultBytes;
};

// Removes the saved results beyond the store's limits. Other files in the folder are left alone.
void prune_saved_results(const OverflowStore& store);

// A tools/call result as the model reads it: text parts joined by line feeds, images and audio
// as placeholders, resource links as "Resource: URI" lines, embedded text resources as their
// text; "isError" makes a failed result. Our tool tags are neutralised. Beyond 40,000
// characters the text is cut with a note naming the file that holds all of it; saving one
// prunes the older ones (prune_saved_results).
ToolResult render_result(const nlohmann::json& result, std::string_view tool_name, const OverflowStore& overflow);

}  // namespace zarn::mcp
