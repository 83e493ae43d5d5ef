/*
 * Declares one function per tool. Each takes the call's ToolContext and arguments already pulled
 * out as strings, and answers a ToolResult. The dispatcher's handler table calls them after its
 * own checks for empty arguments.
 */
#pragma once
// The tools that act on the desktop, the settings store and the core service.
#include <string>

#include "tools/dispatcher.h"

namespace zarn {

ToolResult take_screenshot_tool(const ToolContext& ctx);
ToolResult analyze_screen_tool(const ToolContext& ctx, const std::string& prompt);
ToolResult read_clipboard_tool(const ToolContext& ctx);
ToolResult write_clipboard_tool(const ToolContext& ctx, const std::string& text);
ToolResult launch_app_tool(const ToolContext& ctx, const std::string& app);
ToolResult get_active_window_tool(const ToolContext& ctx);
ToolResult list_processes_tool(const ToolContext& ctx, const std::string& filter);
ToolResult type_text_tool(const ToolContext& ctx, const std::string& text);
ToolResult press_keys_tool(const ToolContext& ctx, const std::string& keys);
// `title` may be empty; the implementation then uses a fixed default title.
ToolResult show_notification_tool(const ToolContext& ctx, const std::string& title, const std::string& body);
ToolResult remember_fact_tool(const ToolContext& ctx, const std::string& fact);
// `query` is sent to the core service's search, not to a scan of local files.
ToolResult web_search_tool(const ToolContext& ctx, const std::string& query);
ToolResult browser_navigate_tool(const ToolContext& ctx, const std::string& url);

}  // namespace zarn
