#include "mcp/mcp_commands.h"

#include "attachments/attachment_commands.h"
#include "attachments/attachment_store.h"
#include "common/base64.h"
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

// Runs `work` with the manager and the server the args name, or says which is missing.
Result<json> for_server(const App& app, const json& args,
                        const std::function<Result<json>(mcp::McpManager&, const std::string&)>& work) {
    auto m = manager(app);
    if (!m) return make_error(m.error());
    const std::string server = arg_text(args, "server");
    if (server.empty()) return make_error("server is missing");
    return work(**m, server);
}

// A resource's contents as one file: the texts joined, or the first blob. Its name is the one
// the page gives, else the last part of its address.
Result<std::pair<std::string, std::string>> resource_file(const json& contents, const std::string& uri,
                                                         const std::string& given_name) {
    std::string name = given_name;
    if (name.empty()) {
        std::string_view tail = uri;
        while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
        if (auto slash = tail.find_last_of("/:"); slash != std::string_view::npos) tail.remove_prefix(slash + 1);
        name = tail.empty() ? uri : std::string(tail);
    }
    std::string text;
    bool any_text = false;
    for (const json& c : contents) {
        if (!c.is_object()) continue;
        if (c.contains("text") && c["text"].is_string()) {
            text += (any_text ? "\n\n" : "") + c["text"].get<std::string>();
            any_text = true;
        } else if (!any_text && c.contains("blob") && c["blob"].is_string()) {
            auto bytes = base64_decode(c["blob"].get<std::string>());
            if (!bytes) return make_error("The server sent the resource's bytes as broken base64");
            return std::pair{name, std::string(bytes->begin(), bytes->end())};
        }
    }
    if (!any_text) return make_error("The server sent no content for this resource");
    return std::pair{name, std::move(text)};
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

    // Everything below talks to a server, so it runs off the main thread.
    table.add("mcp_list_resources", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            return m.list_resources(server, {});
        });
    });

    table.add("mcp_read_resource", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            return m.read_resource(server, arg_text(args, "uri"), {});
        });
    });

    // A resource becomes an attachment of the draft, as a file the user picked would.
    table.add("mcp_attach_resource", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        if (!app.attachments) return make_error("Attachments are not available here");
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            const std::string uri = arg_text(args, "uri");
            auto read = m.read_resource(server, uri, {});
            if (!read) return make_error(read.error());
            auto file = resource_file((*read)["contents"], uri, arg_text(args, "name"));
            if (!file) return make_error(file.error());
            auto record = app.attachments->add(file->first, file->second);
            if (!record) return make_error(record.error());
            return shown_attachment(*app.attachments, *record);
        });
    });

    table.add("mcp_list_prompts", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            return m.list_prompts(server, {});
        });
    });

    table.add("mcp_get_prompt", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            const json arguments = args.is_object() ? args.value("arguments", json()) : json();
            return m.get_prompt(server, arg_text(args, "name"), arguments, {});
        });
    });

    table.add("mcp_set_sampling", CommandKind::Sync, [](const App& app, const json& args) -> Result<json> {
        return for_server(app, args, [&](mcp::McpManager& m, const std::string& server) -> Result<json> {
            auto enabled = arg_enabled(args);
            if (!enabled) return make_error(enabled.error());
            ZARN_TRY(m.set_sampling(server, *enabled));
            return json(nullptr);
        });
    });

    // An allowed sampling request runs the model before this answers.
    table.add("mcp_answer", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto m = manager(app);
        if (!m) return make_error(m.error());
        const std::string id = arg_text(args, "id");
        if (id.empty()) return make_error("id is missing");
        const json content = args.is_object() ? args.value("content", json()) : json();
        ZARN_TRY((*m)->answer(id, arg_text(args, "action"), content, {}));
        return json(nullptr);
    });
}

}  // namespace zarn
