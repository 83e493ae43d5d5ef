#include "tools/dispatcher.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/desktop_tools.h"
#include "tools/file_tools.h"

namespace zarn {

bool is_read_only_tool(std::string_view name) {
    for (std::string_view n : {"read_file", "list_files", "search_files", "git_status", "git_diff",
                               "web_search", "get_active_window", "read_clipboard",
                               "list_processes", "take_screenshot"})
        if (n == name) return true;
    return false;
}

bool is_write_tool(std::string_view name) { return name == "write_file" || name == "patch_file"; }

std::string current_working_directory() {
    std::string buffer(4096, '\0');
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

namespace {

// The `timeout` child of execute_command, in seconds. Anything that is not a positive number is
// ignored and the command runs until it ends or the run is stopped.
std::optional<double> parse_timeout(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(value > 0) || value > 1e9) return std::nullopt;
    return value;
}

}  // namespace

ToolResult execute(const ToolContext& ctx, const ToolCall& call) {
    auto get = [&](const char* key) -> std::string {
        auto it = call.params.find(key);
        return it == call.params.end() ? std::string() : it->second;
    };
    auto body = [&] { return get("_body"); };
    auto arg = [&](const char* key) {
        std::string v = get(key);
        return v.empty() ? body() : v;
    };
    const std::string& cwd = ctx.working_directory;
    const std::string& name = call.name;
    try {
        if (name == "read_file") return read_file(cwd, arg("path"));
        if (name == "write_file") return write_file(cwd, get("path"), get("content"));
        if (name == "patch_file")
            return patch_file(cwd, get("path"), get("search"), get("replace"), get("all"));
        if (name == "list_files") return list_files(cwd, arg("path"), get("pattern"));
        if (name == "search_files") {
            std::string query = arg("query");
            if (query.empty()) return err("No query provided");
            return search_files(cwd, query);
        }
        if (name == "execute_command") {
            CommandLimits limits;
            limits.timeout_seconds = parse_timeout(get("timeout"));
            limits.stop = ctx.stop;
            return execute_command(cwd, arg("command"), limits);
        }
        if (name == "git_status") return git_cmd(cwd, ctx.stop);
        if (name == "git_diff") return git_diff(cwd, get("staged"), ctx.stop);
        if (name == "git_commit") return git_commit(cwd, arg("message"), ctx.stop);
        if (name == "browser_navigate") {
            std::string url = arg("url");
            if (url.empty()) return err("No URL");
            return browser_navigate_tool(ctx, url);
        }
        if (name == "web_search") {
            std::string query = arg("query");
            if (query.empty()) return err("No query");
            return web_search_tool(ctx, query);
        }
        if (name == "take_screenshot") return take_screenshot_tool(ctx);
        if (name == "analyze_screen") {
            std::string prompt = arg("prompt");
            if (prompt.empty()) prompt = "Describe what is visible on this screen in detail.";
            return analyze_screen_tool(ctx, prompt);
        }
        if (name == "read_clipboard") return read_clipboard_tool(ctx);
        if (name == "write_clipboard") return write_clipboard_tool(ctx, arg("text"));
        if (name == "launch_app") return launch_app_tool(ctx, arg("app"));
        if (name == "get_active_window") return get_active_window_tool(ctx);
        if (name == "list_processes") return list_processes_tool(ctx, arg("filter"));
        if (name == "type_text") return type_text_tool(ctx, arg("text"));
        if (name == "press_keys") return press_keys_tool(ctx, arg("keys"));
        if (name == "show_notification") return show_notification_tool(ctx, get("title"), arg("body"));
        if (name == "remember_fact") return remember_fact_tool(ctx, arg("fact"));
    } catch (const std::exception& e) {
        // A tool never ends the run; whatever escaped becomes the model's error text.
        return err(std::string("Tool failed: ") + e.what());
    }
    return err("Unknown tool: " + name);
}

}  // namespace zarn
