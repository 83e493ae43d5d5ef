#include "mcp/mcp_commands.h"

#include "context/app.h"
#include "mcp/mcp_manager.h"

namespace zarn {

using nlohmann::json;

namespace {

Result<mcp::McpManager*> manager(const App& app) {
    if (!app.mcp) return make_error("MCP servers are not available");
    return app.mcp.get();
}

}  // namespace

void register_mcp_commands(CommandTable& table) {
    table.add("mcp_list", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        return (*m)->list();
    }, ReadsArgs::No);

    // Ending and starting servers waits for their processes, so it runs off the main thread.
    table.add("mcp_reload", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        (*m)->reload();
        return (*m)->list();
    }, ReadsArgs::No);

    table.add("mcp_set_tool_enabled", CommandKind::Sync, [](const App& app, const json& args) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        const std::string server = arg_text(args, "server");
        const std::string tool = arg_text(args, "tool");
        if (server.empty()) return make_error("server is missing");
        if (tool.empty()) return make_error("tool is missing");
        if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean())
            return make_error("enabled must be true or false");
        ZARN_TRY((*m)->set_tool_enabled(server, tool, args["enabled"].get<bool>()));
        return json(nullptr);
    });
}

}  // namespace zarn
