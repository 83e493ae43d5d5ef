#include "tools/dispatcher.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "config/settings_store.h"
#include "mcp/mcp_manager.h"
#include "mcp/mcp_values.h"
#include "knowledge/knowledge_tool.h"
#include "tools/desktop_tools.h"
#include "tools/file_tools.h"

namespace zarn {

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

// The command sandbox the settings ask for (or `level`), for the folder the tools work in.
std::optional<CommandSandbox> sandbox_of(const ToolContext& c, const std::string& level = "") {
    const ConfigContext* config = c.app && c.app->settings ? &c.app->settings->context() : nullptr;
    DeskConfig settings = c.settings;
    if (!level.empty()) settings.commandSandbox = level;
    return command_sandbox(settings, c.working_directory, config ? config->home.string() : "",
                           config ? config_dir(*config).string() : "");
}

// What a git run may do: the run's stop flag and the sandbox.
CommandLimits command_limits(const ToolContext& c) {
    CommandLimits limits;
    limits.stop = c.stop;
    limits.sandbox = sandbox_of(c);
    return limits;
}

// Where the file tools may write under the sandbox; nothing when it is off.
std::optional<WriteBeneathRules> writes_beneath(const ToolContext& c) {
    const auto sandbox = sandbox_of(c);
    if (!sandbox) return std::nullopt;
    return WriteBeneathRules{sandbox->policy.writable, sandbox->policy.unreadable};
}

// A call's arguments as the handlers read them.
struct ToolArgs {
    const ToolCall& call;
    std::string_view body_arg;

    // The named child element's text, "" when absent.
    std::string get(const char* key) const {
        auto it = call.params.find(key);
        return it == call.params.end() ? std::string() : it->second;
    }
    // The tool's body argument: its child element, or the bare element text when the child is
    // absent or empty.
    std::string main() const {
        std::string value = get(std::string(body_arg).c_str());
        return value.empty() ? get("_body") : value;
    }
};

using ToolFn = ToolResult (*)(const ToolContext&, const ToolArgs&);

struct ToolHandler {
    std::string_view name;
    ToolFn run;
};

// One handler per row of the catalogue, in its order (checked below at compile time).
constexpr std::array<ToolHandler, TOOL_CATALOGUE.size()> HANDLERS = {{
    {"read_file", [](const ToolContext& c, const ToolArgs& a) { return read_file(c.working_directory, a.main()); }},
    {"write_file",
     [](const ToolContext& c, const ToolArgs& a) {
         return write_file(c.working_directory, a.get("path"), a.get("content"), writes_beneath(c));
     }},
    {"patch_file",
     [](const ToolContext& c, const ToolArgs& a) {
         return patch_file(c.working_directory, a.get("path"), a.get("search"), a.get("replace"), a.get("all"),
                           writes_beneath(c));
     }},
    {"list_files",
     [](const ToolContext& c, const ToolArgs& a) {
         return list_files(c.working_directory, a.main(), a.get("pattern"), c.stop);
     }},
    {"search_files",
     [](const ToolContext& c, const ToolArgs& a) {
         std::string query = a.main();
         if (query.empty()) return err("No query provided");
         return search_files(c.working_directory, query, c.stop);
     }},
    {"execute_command",
     [](const ToolContext& c, const ToolArgs& a) {
         return execute_command(c.working_directory, a.main(), command_limits_for(c, a.call));
     }},
    {"git_status", [](const ToolContext& c, const ToolArgs&) { return git_cmd(c.working_directory, command_limits(c)); }},
    {"git_commit",
     [](const ToolContext& c, const ToolArgs& a) {
         return git_commit(c.working_directory, a.main(), command_limits(c));
     }},
    {"git_diff",
     [](const ToolContext& c, const ToolArgs& a) {
         return git_diff(c.working_directory, a.get("staged"), command_limits(c));
     }},
    {"browser_navigate",
     [](const ToolContext& c, const ToolArgs& a) {
         std::string url = a.main();
         if (url.empty()) return err("No URL");
         return browser_navigate_tool(c, url);
     }},
    {"web_search",
     [](const ToolContext& c, const ToolArgs& a) {
         std::string query = a.main();
         if (query.empty()) return err("No query");
         return web_search_tool(c, query);
     }},
    {"search_knowledge",
     [](const ToolContext& c, const ToolArgs& a) {
         std::string query = a.main();
         if (query.empty()) return err("No query");
         return search_knowledge_tool(c, query, a.get("folder"));
     }},
    {"take_screenshot", [](const ToolContext& c, const ToolArgs&) { return take_screenshot_tool(c); }},
    {"analyze_screen",
     [](const ToolContext& c, const ToolArgs& a) {
         std::string prompt = a.main();
         if (prompt.empty()) prompt = "Describe what is visible on this screen in detail.";
         return analyze_screen_tool(c, prompt);
     }},
    {"read_clipboard", [](const ToolContext& c, const ToolArgs&) { return read_clipboard_tool(c); }},
    {"write_clipboard", [](const ToolContext& c, const ToolArgs& a) { return write_clipboard_tool(c, a.main()); }},
    {"launch_app", [](const ToolContext& c, const ToolArgs& a) { return launch_app_tool(c, a.main()); }},
    {"get_active_window", [](const ToolContext& c, const ToolArgs&) { return get_active_window_tool(c); }},
    {"list_processes", [](const ToolContext& c, const ToolArgs& a) { return list_processes_tool(c, a.main()); }},
    {"type_text", [](const ToolContext& c, const ToolArgs& a) { return type_text_tool(c, a.main()); }},
    {"press_keys", [](const ToolContext& c, const ToolArgs& a) { return press_keys_tool(c, a.main()); }},
    {"show_notification",
     [](const ToolContext& c, const ToolArgs& a) { return show_notification_tool(c, a.get("title"), a.main()); }},
    {"remember_fact", [](const ToolContext& c, const ToolArgs& a) { return remember_fact_tool(c, a.main()); }},
    // The agent run carries these two out itself (see agent/plan.h and agent/sub_agents.h):
    // they change the run, not the computer.
    {"update_plan", [](const ToolContext&, const ToolArgs&) { return err("update_plan works only inside an agent run"); }},
    {"spawn_agents", [](const ToolContext&, const ToolArgs&) { return err("spawn_agents works only inside an agent run"); }},
}};

constexpr bool handlers_match_catalogue() {
    for (size_t i = 0; i < HANDLERS.size(); ++i)
        if (HANDLERS[i].name != TOOL_CATALOGUE[i].name || HANDLERS[i].run == nullptr) return false;
    return true;
}
static_assert(handlers_match_catalogue(), "every catalogue row has its handler, in the same order");

}  // namespace

CommandLimits command_limits_for(const ToolContext& c, const ToolCall& call, const std::string& level) {
    CommandLimits limits;
    limits.stop = c.stop;
    limits.sandbox = sandbox_of(c, level);
    if (auto it = call.params.find("timeout"); it != call.params.end()) limits.timeout_seconds = parse_timeout(it->second);
    return limits;
}

ToolResult execute(const ToolContext& ctx, const ToolCall& call) {
    // A call that a stopped run still reaches does nothing: the user asked for nothing more.
    if (ctx.stop.stop_requested()) return err("Stopped before it ran");
    if (mcp::is_mcp_tool_name(call.name)) {
        if (!ctx.app || !ctx.app->mcp) return err("MCP tools are not available");
        try {
            return ctx.app->mcp->call(call, ctx.stop,
                                      ctx.unattended ? mcp::Attendance::Unattended : mcp::Attendance::Attended);
        } catch (const std::exception& e) {
            return err(std::string("Tool failed: ") + e.what());
        }
    }
    for (size_t i = 0; i < TOOL_CATALOGUE.size(); ++i) {
        if (TOOL_CATALOGUE[i].name != call.name) continue;
        try {
            return HANDLERS[i].run(ctx, ToolArgs{call, TOOL_CATALOGUE[i].body_arg});
        } catch (const std::exception& e) {
            // A tool never ends the run; whatever escaped becomes the model's error text.
            return err(std::string("Tool failed: ") + e.what());
        }
    }
    return err("Unknown tool: " + call.name);
}

}  // namespace zarn
