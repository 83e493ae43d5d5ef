#include "mcp/mcp_manager.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/utf8.h"
#include "mcp/connection.h"
#include "mcp/mcp_values.h"

namespace zarn::mcp {

using nlohmann::json;

struct McpManager::Server {
    ServerConfig config;
    std::string status;
    std::string error;
    std::vector<ToolInfo> tools;
    std::shared_ptr<Connection> conn;
    // What the last session wrote to standard error, kept after it ended: a server that failed
    // is shown with the output that says why.
    std::string last_stderr;
    int restarts = 0;
    bool tools_changed = false;
    bool session_ended = false;
};

namespace {

const char* transport_name(TransportKind kind) { return kind == TransportKind::Http ? "http" : "stdio"; }

PageSwitches read_state(const std::filesystem::path& path) {
    PageSwitches out;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return out;
    auto text = read_text_file(path);
    if (!text) return out;
    auto parsed = read_json(*text);
    if (!parsed || !parsed->is_object()) {
        log_line("mcp: ignoring " + path.string() + ": not a JSON object");
        return out;
    }
    const json servers = parsed->value("disabledServers", json::array());
    if (servers.is_array())
        for (const json& n : servers)
            if (n.is_string()) out.servers.insert(n.get<std::string>());
    const json disabled = parsed->value("disabledTools", json::object());
    if (!disabled.is_object()) return out;
    for (auto& [server, names] : disabled.items()) {
        if (!names.is_array()) continue;
        for (const json& n : names)
            if (n.is_string()) out.tools[server].insert(n.get<std::string>());
    }
    return out;
}

bool listed_in(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool disabled_in(const ServerConfig& config, const PageSwitches& page, const std::string& tool) {
    if (listed_in(config.disabled_tools, tool)) return true;
    auto it = page.tools.find(config.name);
    return it != page.tools.end() && it->second.count(tool) > 0;
}

// The status a server starts in: an invalid entry shows its error, a server switched off (in
// mcp.json or from the page) waits, the others start.
std::string first_status(const ServerConfig& config, const PageSwitches& page) {
    if (config.error) return "error";
    return config.enabled && !page.servers.count(config.name) ? "starting" : "disabled";
}

}  // namespace

McpManager::McpManager(ManagerOptions options) : options_(std::move(options)) {}

McpManager::~McpManager() { stop(); }

void McpManager::start() {
    std::lock_guard<std::mutex> life(lifecycle_);
    McpConfig config = load_config_file(options_.config_file, options_.getenv);
    PageSwitches page = read_state(options_.state_file);
    std::vector<std::shared_ptr<Server>> servers;
    for (auto& c : config.servers) {
        auto s = std::make_shared<Server>();
        s->config = std::move(c);
        s->status = first_status(s->config, page);
        if (s->config.error) s->error = *s->config.error;
        servers.push_back(std::move(s));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_error_ = config.error;
        servers_ = servers;
        page_ = std::move(page);
    }
    if (config.error) log_line("mcp: " + *config.error);
    for (auto& s : servers) {
        announce(s);
        if (s->status == "starting") start_supervisor(s);
    }
}

void McpManager::start_supervisor(const std::shared_ptr<Server>& server) {
    supervisors_[server->config.name] = std::jthread([this, server](std::stop_token stop) {
        try {
            supervise(server, stop);
        } catch (const std::exception& e) {
            set_status(server, "failed", std::string("The supervisor failed: ") + e.what());
        }
    });
}

void McpManager::stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    for (auto& [name, t] : supervisors_) t.request_stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    // Each supervisor ends its own server, so the servers end side by side.
    supervisors_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : servers_) {
        if (s->conn) s->conn.reset();
        if (s->status == "ready" || s->status == "starting" || s->status == "restarting") s->status = "stopped";
    }
}

void McpManager::reload() {
    stop();
    start();
}

void McpManager::set_status(const std::shared_ptr<Server>& server, const std::string& status, const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server->status = status;
        server->error = error;
    }
    announce(server);
}

void McpManager::announce(const std::shared_ptr<Server>& server) {
    if (!options_.on_update) return;
    json entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry = entry_locked(*server);
    }
    options_.on_update(entry);
}

json McpManager::entry_locked(const Server& s) const {
    json tools = json::array();
    for (const auto& t : s.tools)
        tools.push_back({{"name", t.name}, {"exposedName", t.exposed_name}, {"description", t.description},
                         {"enabled", t.enabled}, {"configEnabled", !listed_in(s.config.disabled_tools, t.name)}});
    return {{"name", s.config.name},
            {"transport", transport_name(s.config.transport)},
            {"enabled", s.config.enabled && !page_.servers.count(s.config.name)},
            {"configEnabled", s.config.enabled},
            {"status", s.status},
            {"error", s.error.empty() ? json(nullptr) : json(s.error)},
            {"stderr", s.conn ? s.conn->stderr_tail() : s.last_stderr},
            {"restarts", s.restarts},
            {"tools", std::move(tools)}};
}

json McpManager::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json servers = json::array();
    for (const auto& s : servers_) servers.push_back(entry_locked(*s));
    return {{"configFile", options_.config_file.string()},
            {"error", config_error_ ? json(*config_error_) : json(nullptr)},
            {"servers", std::move(servers)}};
}

std::string McpManager::status(const std::string& server) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servers_)
        if (s->config.name == server) return s->status;
    return "";
}

void McpManager::supervise(const std::shared_ptr<Server>& server, std::stop_token stop) {
    std::weak_ptr<Server> weak = server;
    ConnectionHooks hooks;
    hooks.on_tools_changed = [this, weak] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(mutex_);
            s->tools_changed = true;
            changed_.notify_all();
        }
    };
    hooks.on_closed = [this, weak] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(mutex_);
            s->session_ended = true;
            changed_.notify_all();
        }
    };
    int attempt = 0;
    while (!stop.stop_requested()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server->session_ended = server->tools_changed = false;
        }
        std::string failure;
        std::shared_ptr<Connection> conn;
        auto opened = Connection::open(server->config, options_.http, hooks, options_.getenv);
        if (!opened) {
            failure = opened.error();
        } else {
            conn = *opened;
            if (auto init = conn->initialize(options_.start_timeout, stop); !init) {
                failure = "initialize failed: " + init.error();
            } else if (auto listed = refresh_tools(server, conn, stop); !listed) {
                failure = "tools/list failed: " + listed.error();
            } else {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    server->conn = conn;
                }
                set_status(server, "ready", "");
                for (;;) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, stop, [&] { return server->session_ended || server->tools_changed; });
                    if (stop.stop_requested() || server->session_ended) break;
                    server->tools_changed = false;
                    lock.unlock();
                    if (auto again = refresh_tools(server, conn, stop); !again)
                        log_line("mcp: " + server->config.name + ": tools/list failed: " + again.error());
                    announce(server);
                }
                failure = conn->closed_reason();
            }
        }
        if (conn) conn->close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server->conn.reset();
            if (conn) server->last_stderr = conn->stderr_tail();
        }
        if (stop.stop_requested()) return;
        if (failure.empty()) failure = "The MCP server's session ended";
        if (attempt >= kMaxRestarts) {
            set_status(server, "failed", failure + " (no restart after " + std::to_string(kMaxRestarts) + " tries)");
            return;
        }
        ++attempt;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server->restarts = attempt;
        }
        set_status(server, "restarting", failure);
        const auto pause = std::min<std::chrono::milliseconds>(options_.first_restart_pause * (1 << (attempt - 1)),
                                                               std::chrono::milliseconds(30000));
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, stop, pause, [] { return false; });
    }
}

Result<void> McpManager::refresh_tools(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn,
                                       const std::stop_token& stop) {
    std::vector<ToolInfo> tools;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    // Bounded, so a server that hands out cursors forever cannot keep us listing.
    for (int page = 0; page < 100; ++page) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto answer = conn->request("tools/list", params, options_.start_timeout, stop);
        if (!answer) return make_error(answer.error());
        if (!answer->is_object() || !answer->contains("tools") || !(*answer)["tools"].is_array())
            return make_error("the answer has no \"tools\" array");
        for (const json& t : (*answer)["tools"]) {
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            ToolInfo info;
            info.server = server->config.name;
            info.name = t["name"].get<std::string>();
            if (info.name.empty()) continue;
            info.exposed_name = exposed_tool_name(info.server, info.name);
            if (!seen.insert(info.exposed_name).second) continue;
            if (t.contains("description") && t["description"].is_string())
                info.description = utf8_lossy(t["description"].get<std::string>());
            info.input_schema = t.contains("inputSchema") && t["inputSchema"].is_object()
                                    ? t["inputSchema"]
                                    : json{{"type", "object"}};
            info.fingerprint = tool_fingerprint(info.description, info.input_schema);
            tools.push_back(std::move(info));
        }
        auto next = answer->find("nextCursor");
        if (next == answer->end() || !next->is_string() || next->get<std::string>().empty()) break;
        cursor = next->get<std::string>();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : tools) t.enabled = !disabled_in(server->config, page_, t.name);
    server->tools = std::move(tools);
    return ok_result();
}

json McpManager::state_locked() const {
    json tools = json::object();
    for (const auto& [name, names] : page_.tools) tools[name] = names;
    return {{"disabledServers", page_.servers}, {"disabledTools", tools}};
}

Result<std::shared_ptr<McpManager::Server>> McpManager::save_switch(const std::string& server_name,
                                                                    const std::function<Result<void>(Server&)>& change) {
    std::shared_ptr<Server> server;
    json state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : servers_)
            if (s->config.name == server_name) server = s;
        if (!server) return make_error("No MCP server named \"" + server_name + "\"");
        ZARN_TRY(change(*server));
        state = state_locked();
    }
    std::error_code ec;
    std::filesystem::create_directories(options_.state_file.parent_path(), ec);
    ZARN_TRY(write_file_atomically(options_.state_file, state.dump(2) + "\n"));
    return server;
}

Result<void> McpManager::set_tool_enabled(const std::string& server_name, const std::string& tool, bool enabled) {
    if (tool.empty()) return make_error("tool is missing");
    // One change at a time, so the file always ends with the latest switches.
    std::lock_guard<std::mutex> writing(state_write_);
    auto server = save_switch(server_name, [&](Server& s) -> Result<void> {
        if (enabled && listed_in(s.config.disabled_tools, tool))
            return make_error("\"" + tool + "\" is switched off in mcp.json (disabledTools); change it there");
        auto& page = page_.tools;
        if (enabled) page[server_name].erase(tool);
        else page[server_name].insert(tool);
        if (page[server_name].empty()) page.erase(server_name);
        for (auto& t : s.tools)
            if (t.name == tool) t.enabled = enabled;
        return ok_result();
    });
    if (!server) return make_error(server.error());
    announce(*server);
    return ok_result();
}

Result<void> McpManager::set_server_enabled(const std::string& server_name, bool enabled) {
    // Starting and stopping go one at a time with start(), stop() and reload().
    std::lock_guard<std::mutex> life(lifecycle_);
    std::lock_guard<std::mutex> writing(state_write_);
    auto saved = save_switch(server_name, [&](Server& s) -> Result<void> {
        // The page may switch off what mcp.json runs, never run what mcp.json switched off.
        if (enabled && !s.config.enabled)
            return make_error("\"" + server_name + "\" is switched off in mcp.json (\"enabled\": false); change it there");
        if (enabled) page_.servers.erase(server_name);
        else page_.servers.insert(server_name);
        return ok_result();
    });
    if (!saved) return make_error(saved.error());
    const std::shared_ptr<Server> server = *saved;
    auto running = supervisors_.find(server_name);
    if (!enabled) {
        if (running != supervisors_.end()) supervisors_.erase(running);  // stops and joins; the session ends
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server->conn.reset();
            if (server->status != "error") {
                server->status = "disabled";
                server->error.clear();
            }
        }
        announce(server);
        return ok_result();
    }
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A running server stays as it is; one that gave up after its restarts gets a fresh start.
        start = server->status == "disabled" || server->status == "failed";
        if (start) {
            server->status = "starting";
            server->error.clear();
            server->restarts = 0;
        }
    }
    if (!start) return ok_result();
    if (running != supervisors_.end()) supervisors_.erase(running);  // the one that gave up
    announce(server);
    start_supervisor(server);
    return ok_result();
}

std::vector<ToolInfo> McpManager::tools() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ToolInfo> out;
    std::set<std::string> seen;
    for (const auto& s : servers_) {
        if (s->status != "ready") continue;
        for (const auto& t : s->tools)
            if (t.enabled && seen.insert(t.exposed_name).second) out.push_back(t);
    }
    return out;
}

std::optional<std::string> McpManager::approval_key(const std::string& exposed_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servers_)
        for (const auto& t : s->tools)
            if (t.exposed_name == exposed_name) return t.exposed_name + "@" + t.fingerprint;
    return std::nullopt;
}

ToolResult McpManager::call(const ToolCall& call, const std::stop_token& stop) {
    std::shared_ptr<Connection> conn;
    ToolInfo tool;
    std::string server_status, server_error;
    double timeout_seconds = 120;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : servers_) {
            for (const auto& t : s->tools) {
                if (t.exposed_name != call.name) continue;
                tool = t;
                conn = s->conn;
                server_status = s->status;
                server_error = s->error;
                timeout_seconds = s->config.timeout_seconds;
                found = true;
                break;
            }
            if (found) break;
        }
    }
    if (!found) return err("Unknown MCP tool " + call.name + " (its server may have stopped or no longer offers it)");
    if (!tool.enabled) return err("The MCP tool " + call.name + " is switched off");
    if (!conn || conn->closed())
        return err("The MCP server \"" + tool.server + "\" is not running (" + server_status +
                   (server_error.empty() ? "" : ": " + server_error) + ")");
    auto args = convert_arguments(call.params, tool.input_schema);
    if (!args) return err(args.error());
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    auto answer = conn->request("tools/call", {{"name", tool.name}, {"arguments", *args}}, timeout, stop);
    if (!answer) return err("MCP server \"" + tool.server + "\": " + answer.error());
    return render_result(*answer, call.name, OverflowStore{options_.overflow_dir});
}

std::string prompt_section(const std::vector<ToolInfo>& tools) {
    if (tools.empty()) return "";
    auto one_line = [](std::string_view text, size_t max_chars) {
        std::string out = neutralise_tool_tags(utf8_prefix(text, max_chars));
        for (char& c : out)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        return out;
    };
    std::string out =
        "\n\n## MCP TOOLS\nThese tools come from MCP servers the user added. Call them like the tools above: the "
        "tool name is the tag and each argument is a child tag (write arrays and objects as JSON).\n";
    for (const auto& t : tools) {
        out += "- " + t.exposed_name + ": " + (t.description.empty() ? "(no description)" : one_line(t.description, 1000)) + "\n";
        std::string args, example;
        const json props = t.input_schema.value("properties", json::object());
        const json required = t.input_schema.value("required", json::array());
        if (props.is_object()) {
            for (auto& [name, p] : props.items()) {
                std::string type = p.is_object() && p.contains("type") ? (p["type"].is_string() ? p["type"].get<std::string>() : p["type"].dump()) : "any";
                const bool needed = required.is_array() && std::find(required.begin(), required.end(), json(name)) != required.end();
                if (!args.empty()) args += "; ";
                args += one_line(name, 64) + " (" + type + (needed ? ", required" : "") + ")";
                if (p.is_object() && p.contains("description") && p["description"].is_string())
                    args += " - " + one_line(p["description"].get<std::string>(), 300);
                example += "<" + name + ">...</" + name + ">";
            }
        }
        out += "  Arguments: " + (args.empty() ? std::string("none") : args) + "\n";
        out += "  Example: <" + t.exposed_name + ">" + example + "</" + t.exposed_name + ">\n";
    }
    return out;
}

}  // namespace zarn::mcp
