#pragma once
// The one table of the tools the model may call: each tool's tag name, what it may do to the
// computer, and which argument its bare element text stands for. The parser's name set, the
// suppressed tags, the mode filters and the dispatcher all read this table, so a tool cannot be
// added without saying what it may do.
#include <array>
#include <cstddef>
#include <string_view>

namespace zarn {

enum class ToolAccess {
    ReadOnly,      // only looks; the one group a mode without tools may use
    ChangesFiles,  // writes files or commits; removed where a mode forbids file writes
    Acts,          // acts on the computer (commands, input, apps, clipboard, notifications, facts)
    // Shapes the run itself (its plan, its sub-agents) and does nothing to the computer: every
    // action a sub-agent takes is a call of its own. Its element's text is markup of its own
    // (`<step status="done">...</step>`), kept whole as the body.
    Orchestrates,
};

struct ToolSpec {
    std::string_view name;
    ToolAccess access;
    // The argument that `<tool>text</tool>` fills when the call has no such child element;
    // empty when the bare text means nothing to the tool.
    std::string_view body_arg;
};

// The order is part of the behaviour: the parser yields calls grouped by this order, not in the
// order they appear in the answer.
inline constexpr std::array<ToolSpec, 25> TOOL_CATALOGUE = {{
    {"read_file", ToolAccess::ReadOnly, "path"},
    {"write_file", ToolAccess::ChangesFiles, ""},
    {"patch_file", ToolAccess::ChangesFiles, ""},
    {"list_files", ToolAccess::ReadOnly, "path"},
    {"search_files", ToolAccess::ReadOnly, "query"},
    {"execute_command", ToolAccess::Acts, "command"},
    {"git_status", ToolAccess::ReadOnly, ""},
    {"git_commit", ToolAccess::ChangesFiles, "message"},
    {"git_diff", ToolAccess::ReadOnly, ""},
    {"browser_navigate", ToolAccess::Acts, "url"},
    {"web_search", ToolAccess::ReadOnly, "query"},
    {"search_knowledge", ToolAccess::ReadOnly, "query"},
    {"take_screenshot", ToolAccess::ReadOnly, ""},
    {"analyze_screen", ToolAccess::Acts, "prompt"},
    {"read_clipboard", ToolAccess::ReadOnly, ""},
    {"write_clipboard", ToolAccess::Acts, "text"},
    {"launch_app", ToolAccess::Acts, "app"},
    {"get_active_window", ToolAccess::ReadOnly, ""},
    {"list_processes", ToolAccess::ReadOnly, "filter"},
    {"type_text", ToolAccess::Acts, "text"},
    {"press_keys", ToolAccess::Acts, "keys"},
    {"show_notification", ToolAccess::Acts, "body"},
    {"remember_fact", ToolAccess::Acts, "fact"},
    {"update_plan", ToolAccess::Orchestrates, ""},
    {"spawn_agents", ToolAccess::Orchestrates, ""},
}};

// The tool names alone, in the table's order.
inline constexpr std::array<std::string_view, TOOL_CATALOGUE.size()> TOOL_NAMES = [] {
    std::array<std::string_view, TOOL_CATALOGUE.size()> names{};
    for (size_t i = 0; i < TOOL_CATALOGUE.size(); ++i) names[i] = TOOL_CATALOGUE[i].name;
    return names;
}();

constexpr const ToolSpec* find_tool(std::string_view name) {
    for (const ToolSpec& tool : TOOL_CATALOGUE)
        if (tool.name == name) return &tool;
    return nullptr;
}

constexpr bool is_tool_name(std::string_view name) {
    return find_tool(name) != nullptr;
}

constexpr bool is_read_only_tool(std::string_view name) {
    const ToolSpec* tool = find_tool(name);
    return tool && tool->access == ToolAccess::ReadOnly;
}

// Whether the element's whole text is the call's one argument ("_body"), child tags included.
constexpr bool keeps_markup_body(std::string_view name) {
    const ToolSpec* tool = find_tool(name);
    return tool && tool->access == ToolAccess::Orchestrates;
}

// Whether a mode with these two switches may run the tool: without tools only the read-only
// group; without file writes nothing that changes files.
constexpr bool mode_allows_tool(std::string_view name, bool allow_tools, bool allow_file_writes) {
    const ToolSpec* tool = find_tool(name);
    if (!tool) return false;
    if (!allow_file_writes && tool->access == ToolAccess::ChangesFiles) return false;
    if (!allow_tools && tool->access != ToolAccess::ReadOnly) return false;
    return true;
}

}  // namespace zarn
