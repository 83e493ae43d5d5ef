#pragma once
// The records that travel between the tool-call parser, the dispatcher and the agent loop.
#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "tools/tool_catalogue.h"

namespace zarn {

// Tag names that models use for shell commands although the prompt asks for execute_command;
// their trimmed text becomes the command of an execute_command call.
inline constexpr std::array<std::string_view, 4> SHELL_ALIASES = {"run", "bash", "cmd", "shell"};

// A fifth alias, checked after the others. Because it is also the argument element of
// execute_command, it only counts where it stands on its own (see parse_calls).
inline constexpr std::string_view COMMAND_ALIAS = "command";

// One parsed call: the tool's name (one of TOOL_NAMES, or an MCP tool's "mcp__" name) and its arguments, child element
// name to trimmed child text. "_body" holds the whole trimmed element text when the element had
// no child elements, so a tool with one argument may be written as bare text.
struct ToolCall {
    std::string name;
    std::map<std::string, std::string> params;

    bool operator==(const ToolCall&) const = default;
};

// A tool's outcome. `success` alone decides the status word the model reads; a failed result
// may still carry output (a command that ran and exited non-zero).
struct ToolResult {
    std::string output;
    std::optional<std::string> error;
    bool success = true;

    bool operator==(const ToolResult&) const = default;
};

// Readable test failures.
inline void PrintTo(const ToolResult& r, std::ostream* os) {
    *os << (r.success ? "ok(" : "failed(") << '"' << r.output << '"';
    if (r.error) *os << ", error: \"" << *r.error << '"';
    *os << ')';
}

// A successful result carrying `output`.
inline ToolResult ok(std::string output) {
    return ToolResult{std::move(output), std::nullopt, true};
}

// A failed result: no output, the message as its error.
inline ToolResult err(std::string message) {
    return ToolResult{"", std::move(message), false};
}

}  // namespace zarn
