#pragma once
// The tag names whose whole blocks never reach the visible answer.
#include <array>
#include <string_view>

#include "tools/tool_call.h"

namespace zarn {

// The tool names, then names that models invent for shell or tool blocks despite the prompt,
// then the reasoning block. The order matters to strip_xml, which removes blocks name by name.
inline constexpr std::array<std::string_view, 35> SUPPRESSED_TAGS = {
    // The tool names, in their own order.
    "read_file", "write_file", "patch_file", "list_files", "search_files", "execute_command",
    "git_status", "git_commit", "git_diff", "browser_navigate", "web_search", "search_knowledge", "take_screenshot",
    "analyze_screen", "read_clipboard", "write_clipboard", "launch_app", "get_active_window",
    "list_processes", "type_text", "press_keys", "show_notification", "remember_fact",
    "update_plan", "spawn_agents",
    // Invented shell and tool tags, then the reasoning block.
    "run", "bash", "cmd", "shell", "python", "action", "tool", "function_call", "command",
    "thinking"};

constexpr bool starts_with_tool_names() {
    for (size_t i = 0; i < TOOL_NAMES.size(); ++i) {
        if (SUPPRESSED_TAGS[i] != TOOL_NAMES[i]) return false;
    }
    return true;
}
static_assert(starts_with_tool_names(), "the suppressed tags begin with the tool names, in order");

// Longest name in the set; a longer candidate cannot be one of them.
inline constexpr size_t MAX_SUPPRESSED_TAG_LENGTH = 17;

constexpr bool is_suppressed_tag(std::string_view name) {
    if (name.size() > MAX_SUPPRESSED_TAG_LENGTH) return false;
    for (std::string_view tag : SUPPRESSED_TAGS) {
        if (tag == name) return true;
    }
    return false;
}

}  // namespace zarn
