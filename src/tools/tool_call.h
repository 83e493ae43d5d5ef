#pragma once
// The records that travel between the tool-call parser, the dispatcher and the agent loop.
#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zarn {

// The tools the model may call, by the tag name it writes. The order is part of the behaviour:
// the parser yields calls grouped by this order, not in the order they appear in the answer.
inline constexpr std::array<std::string_view, 22> TOOL_NAMES = {
    "read_file",         "write_file",       "patch_file",      "list_files",
    "search_files",      "execute_command",  "git_status",      "git_commit",
    "git_diff",          "browser_navigate", "web_search",      "take_screenshot",
    "analyze_screen",    "read_clipboard",   "write_clipboard", "launch_app",
    "get_active_window", "list_processes",   "type_text",       "press_keys",
    "show_notification", "remember_fact"};

// Tag names that models use for shell commands although the prompt asks for execute_command;
// their trimmed text becomes the command of an execute_command call.
inline constexpr std::array<std::string_view, 4> SHELL_ALIASES = {"run", "bash", "cmd", "shell"};

// A fifth alias, checked after the others. Because it is also the argument element of
// execute_command, it only counts where it stands on its own (see parse_calls).
inline constexpr std::string_view COMMAND_ALIAS = "command";

constexpr bool is_tool_name(std::string_view name) {
    for (std::string_view tool : TOOL_NAMES) {
        if (tool == name) return true;
    }
    return false;
}

// One parsed call: the tool's name (always one of TOOL_NAMES) and its arguments, child element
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
