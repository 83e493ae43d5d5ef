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

Result<bool> arg_enabled(const json& args) {
    if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean())
        return make_error("enabled must be true or false");
    return args["enabled"].get<bool>();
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
        auto enabled = arg_enabled(args);
        if (!enabled) return make_error(enabled.error());
        ZARN_TRY((*m)->set_tool_enabled(server, tool, *enabled));
        return json(nullptr);
    });

    // Stopping a server waits for its process to end, so it runs off the main thread. Only a
    // server mcp.json already names can be switched: no page command adds or changes a command.
    table.add("mcp_set_server_enabled", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        const std::string server = arg_text(args, "server");
        if (server.empty()) return make_error("server is missing");
        auto enabled = arg_enabled(args);
        if (!enabled) return make_error(enabled.error());
        ZARN_TRY((*m)->set_server_enabled(server, *enabled));
        return json(nullptr);
    });

    // Reads the server's metadata and registers before the browser opens, so it runs off the
    // main thread; it answers once the browser was asked to open, and the outcome arrives in
    // the server's update events.
    table.add("mcp_sign_in", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        const std::string server = arg_text(args, "server");
        if (server.empty()) return make_error("server is missing");
        return (*m)->sign_in(server, {});
    });

    // The keyring and the server's session take their time: off the main thread.
    table.add("mcp_sign_out", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        const std::string server = arg_text(args, "server");
        if (server.empty()) return make_error("server is missing");
        ZARN_TRY((*m)->sign_out(server));
        return json(nullptr);
    });
}

}  // namespace zarn
