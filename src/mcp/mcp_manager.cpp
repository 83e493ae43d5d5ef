/*
 * Runs the configured MCP servers and keeps the page's view of them. start builds one Server
 * record per mcp.json entry, applies the switches saved from the page, swaps the records in under
 * mutex_ and starts a supervisor thread for each server that should run; stop halts and joins the
 * supervisors. Each supervisor opens a Connection, initializes it, lists its tools and marks the
 * server ready. It then waits on changed_ for tool-list notices, the end of the session or a
 * reconnect, and restarts after growing pauses. Page switches go through save_switch into the
 * state file, and each change is pushed to on_update. Where several locks are held, they are taken
 * in the order lifecycle_, state_write_, mutex_.
 */
#include "mcp/mcp_manager.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/case_fold.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/utf8.h"
#include "mcp/connection.h"
#include "mcp/mcp_manager_impl.h"
#include "mcp/mcp_values.h"

namespace zarn::mcp {

using nlohmann::json;


namespace {

const char* transport_name(TransportKind kind) { return kind == TransportKind::Http ? "http" : "stdio"; }

// Every problem here is soft: a missing or unreadable file gives no switches, a file that is not
// an object is logged and skipped, and values of the wrong type are skipped one at a time.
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
    const json no_sampling = parsed->value("samplingOff", json::array());
    if (no_sampling.is_array())
        for (const json& n : no_sampling)
            if (n.is_string()) out.no_sampling.insert(n.get<std::string>());
    const json disabled = parsed->value("disabledTools", json::object());
    // A malformed "disabledTools" drops only the tool switches; the server and sampling switches
    // already read are kept.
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

// Whether a server's requests go with the sign-in's token: an HTTP server, unless its entry
// sends an Authorization header of the user's own.
bool signs_in(const ServerConfig& config) {
    // fold_case matches the header in any letter case, so "AUTHORIZATION" also turns the sign-in
    // off. An invalid entry never gets a sign-in.
    if (config.transport != TransportKind::Http || config.error) return false;
    return std::none_of(config.headers.begin(), config.headers.end(),
                        [](const auto& h) { return fold_case(h.first) == "authorization"; });
}

// The status a server starts in: an invalid entry shows its error, a server switched off (in
// mcp.json or from the page) waits, the others start.
std::string first_status(const ServerConfig& config, const PageSwitches& page) {
    // "error" takes precedence over everything else. An entry with "enabled": true whose name the
    // page has switched off starts as "disabled".
    if (config.error) return "error";
    return config.enabled && !page.servers.count(config.name) ? "starting" : "disabled";
}

}  // namespace

McpManager::McpManager(ManagerOptions options) : options_(std::move(options)) {}

void McpManager::start() {
    std::lock_guard<std::mutex> life(lifecycle_);
    // The new list is built completely before mutex_ is taken, so readers see either the old list
    // or the new one, never a mix.
    McpConfig config = load_config_file(options_.config_file, options_.getenv);
    PageSwitches page = read_state(options_.state_file);
    std::vector<std::shared_ptr<Server>> servers;
    for (auto& c : config.servers) {
        auto s = std::make_shared<Server>();
        s->config = std::move(c);
        s->status = first_status(s->config, page);
        if (s->config.error) s->error = *s->config.error;
        if (signs_in(s->config)) s->auth = make_auth(s);
        servers.push_back(std::move(s));
    }
    std::vector<std::shared_ptr<Server>> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_error_ = config.error;
        old = std::exchange(servers_, servers);
        page_ = std::move(page);
    }
    // Outside the lock: the old servers' sign-ins in progress end and are joined, and they may
    // be reporting to us meanwhile.
    old.clear();
    if (config.error) log_line("mcp: " + *config.error);
    // Results saved by earlier sessions age out even when no new one is saved.
    prune_saved_results(OverflowStore{options_.overflow_dir});
    // Every server is announced, including invalid and switched-off ones, but only those in
    // "starting" get a supervisor.
    for (auto& s : servers) {
        announce(s);
        if (s->status == "starting") start_supervisor(s);
    }
}

void McpManager::start_supervisor(const std::shared_ptr<Server>& server) {
    // The thread holds its Server by shared_ptr for its whole life. Assigning over a jthread
    // already stored under the same name first requests that thread to stop and joins it.
    supervisors_[server->config.name] = std::jthread([this, server](std::stop_token stop) {
        try {
            supervise(server, stop);
        } catch (const std::exception& e) {
            // An exception leaving supervise ends the thread with the server shown as "failed",
            // and no restart follows.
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
        // Only the running states become "stopped". "failed", "error" and "disabled" stay, so the
        // list still shows why a server was not running.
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
        changed_.notify_all();  // a call may wait for its server to be ready
    }
    announce(server);
}

void McpManager::announce(const std::shared_ptr<Server>& server) {
    // The summary is built under mutex_, and the callback is invoked after the lock is released,
    // so on_update never runs with the lock held.
    if (!options_.on_update) return;
    json entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry = summary_locked(*server);
    }
    options_.on_update(entry);
}

// The caller must hold mutex_. "enabled" combines mcp.json with the page's switch, while
// "configEnabled" shows mcp.json alone, so the page can tell which one turned a server off. Errors
// longer than kMaxEntryErrorChars are cut and end in "…".
json McpManager::summary_locked(const Server& s) const {
    std::string error = s.error;
    if (utf8_length(error) > kMaxEntryErrorChars) error = std::string(utf8_prefix(error, kMaxEntryErrorChars)) + "…";
    return {{"name", s.config.name},
            {"transport", transport_name(s.config.transport)},
            {"sandbox", s.config.sandbox},
            {"enabled", s.config.enabled && !page_.servers.count(s.config.name)},
            {"configEnabled", s.config.enabled},
            {"status", s.status},
            {"error", error.empty() ? json(nullptr) : json(error)},
            {"notice", s.notice.empty() ? json(nullptr) : json(s.notice)},
            {"stderr", s.conn ? s.conn->stderr_tail() : s.last_stderr},
            {"restarts", s.restarts},
            {"toolCount", s.tools.size()},
            {"toolsRevision", s.revision},
            {"signIn", s.sign_in == SignIn::None ? json(nullptr) : json(sign_in_name(s.sign_in))},
            {"signInError", s.sign_in_error.empty() ? json(nullptr) : json(s.sign_in_error)},
            {"resources", s.status == "ready" && s.capabilities.contains("resources")},
            {"prompts", s.status == "ready" && s.capabilities.contains("prompts")},
            {"resourcesRevision", s.resources_revision},
            {"promptsRevision", s.prompts_revision},
            {"sampling", !page_.no_sampling.count(s.config.name)}};
}

// Returns, for each server and each of its tools in the same order, why the tool is not offered to
// the model; an empty string means it is offered. Servers earlier in servers_ win both name
// clashes and the prompt budget.
std::vector<std::vector<std::string>> McpManager::offered_locked() const {
    std::vector<std::vector<std::string>> reasons;
    std::map<std::string, std::string> owner;  // exposed name -> the server that has it
    size_t budget = kMaxPromptShareBytes;
    for (const auto& s : servers_) {
        auto& why = reasons.emplace_back(s->tools.size());
        const bool running = offers_tools(*s);
        for (size_t i = 0; i < s->tools.size(); ++i) {
            const ToolInfo& t = s->tools[i];
            // The name is claimed before the other checks, so a refused tool, or a tool of a
            // server that is not running, still keeps its exposed name from later servers.
            auto [at, first] = owner.emplace(t.exposed_name, s->config.name);
            if (!t.refused.empty()) why[i] = t.refused;
            else if (!first)
                why[i] = "The server \"" + at->second + "\" already offers a tool named " + t.exposed_name;
            else if (running && t.enabled) {
                // Only enabled tools of running servers spend the budget, and a tool that does not
                // fit is skipped without ending the walk. With 100 bytes left and tools of 60, 50
                // and 30 bytes, the first fits (40 left), the second is left out and the third
                // fits.
                if (t.prompt_bytes > budget)
                    why[i] = "Left out: the MCP tools before it already fill their share of the prompt (" +
                             std::to_string(kMaxPromptShareBytes / 1024) + " KB); switch some off to make room";
                else
                    budget -= t.prompt_bytes;
            }
        }
    }
    return reasons;
}

json McpManager::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Computed under the same lock as the loop below, so reasons[n][i] lines up with
    // servers_[n]->tools[i].
    const auto reasons = offered_locked();
    json servers = json::array();
    for (size_t n = 0; n < servers_.size(); ++n) {
        const Server& s = *servers_[n];
        json tools = json::array();
        for (size_t i = 0; i < s.tools.size(); ++i) {
            const ToolInfo& t = s.tools[i];
            tools.push_back({{"name", t.name},
                             {"exposedName", t.exposed_name},
                             {"description", t.description},
                             {"enabled", t.enabled},
                             {"configEnabled", !listed_in(s.config.disabled_tools, t.name)},
                             {"reason", reasons[n][i].empty() ? json(nullptr) : json(reasons[n][i])}});
        }
        json entry = summary_locked(s);
        entry["tools"] = std::move(tools);
        servers.push_back(std::move(entry));
    }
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

ConnectionHooks McpManager::hooks_for(const std::shared_ptr<Server>& server) {
    // The Connection keeps these hooks, and holding only a weak_ptr stops them from keeping alive
    // a Server that start has replaced. After that, notices are dropped, and requests from the
    // server get a JSON-RPC internal error (-32603).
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
    hooks.auth = server->auth;
    hooks.on_notification = [this, weak](const std::string& method, const json& params) {
        if (auto s = weak.lock()) on_server_notification(s, method, params);
    };
    hooks.on_request = [this, weak](const json& id, const std::string& method, const json& params,
                                    std::function<void(json)> reply) {
        if (auto s = weak.lock()) on_server_request(s, id, method, params, std::move(reply));
        else reply({{"error", {{"code", -32603}, {"message", "The client no longer serves this server"}}}});
    };
    // Only what is built is declared: forms (elicitation) always, sampling where a model can
    // answer. Servers offer the tools that use them only when they see these.
    hooks.capabilities = {{"elicitation", {{"form", json::object()}}}};
    if (options_.sample) hooks.capabilities["sampling"] = json::object();
    return hooks;
}

void McpManager::supervise(const std::shared_ptr<Server>& server, std::stop_token stop) {
    const ConnectionHooks hooks = hooks_for(server);
    int attempt = 0;
    while (!stop.stop_requested()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Flags left over from a previous session are cleared so that a stale notice cannot
            // end or relist the new session.
            server->session_ended = server->tools_changed = server->reconnect = false;
        }
        std::string failure;
        std::shared_ptr<Connection> conn;
        // A server whose entry asks for a sandbox never starts without one.
        Result<int> rule_set = -1;
        if (server->config.transport == TransportKind::Stdio && server->config.sandbox != "off")
            rule_set = options_.confine ? options_.confine(server->config)
                                        : Result<int>(make_error("This build cannot sandbox tool servers"));
        auto opened = rule_set ? Connection::open(server->config, options_.http, hooks, options_.getenv, *rule_set)
                               : Result<std::shared_ptr<Connection>>(make_error(rule_set.error()));
        if (!opened) {
            failure = opened.error();
        } else {
            conn = *opened;
            // Initialization and the first listing must both succeed before the connection is
            // published and the server is marked ready, so nothing sees a ready server without its
            // tools.
            if (auto init = conn->initialize(options_.start_timeout, stop); !init) {
                failure = "initialize failed: " + init.error();
            } else if (auto listed = refresh_tools(server, conn, stop); !listed) {
                failure = "tools/list failed: " + listed.error();
            } else {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    server->conn = conn;
                    server->capabilities = conn->server_capabilities();
                    server->subscribed.clear();
                    // The page asks again for what a new session offers.
                    server->resources_revision = ++last_revision_;
                    server->prompts_revision = ++last_revision_;
                }
                set_status(server, "ready", "");
                auto listed_at = std::chrono::steady_clock::now();
                for (;;) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, stop,
                                  [&] { return server->session_ended || server->tools_changed || server->reconnect; });
                    if (stop.stop_requested() || server->session_ended || server->reconnect) break;
                    // A server that says its list changed again and again is listed at most once
                    // per interval; the notices in between fold into the next listing.
                    changed_.wait_until(lock, stop, listed_at + options_.list_interval,
                                        [&] { return server->session_ended || server->reconnect; });
                    if (stop.stop_requested() || server->session_ended || server->reconnect) break;
                    server->tools_changed = false;
                    lock.unlock();
                    auto again = refresh_tools(server, conn, stop);
                    listed_at = std::chrono::steady_clock::now();
                    // A failed relisting is only logged, and the session is kept. An announcement
                    // follows only when the stored list actually changed.
                    if (!again) log_line("mcp: " + server->config.name + ": tools/list failed: " + again.error());
                    else if (*again) announce(server);
                }
                failure = conn->closed_reason();
            }
        }
        if (conn) conn->close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server->conn.reset();
            server->capabilities = json::object();
            server->subscribed.clear();
            if (conn) server->last_stderr = conn->stderr_tail();
        }
        close_requests_of(server->config.name, "The server's session ended");
        if (stop.stop_requested()) return;
        // When the sign-in wait reports true, the loop starts again at once with attempt back at
        // 0, so sign-ins do not use up restarts.
        if (server->auth && wait_for_sign_in(server, failure, stop)) {
            attempt = 0;
            continue;
        }
        if (failure.empty()) failure = "The MCP server's session ended";
        // attempt counts this supervisor's restarts, and only the sign-in path above sets it back
        // to 0. Once it reaches kMaxRestarts, the server stays "failed".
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
        // The pause doubles with each attempt, up to 30 s. With a first pause of 1 s, the waits
        // are 1, 2, 4, 8 and 16 s, then 30 s.
        const auto pause = std::min<std::chrono::milliseconds>(options_.first_restart_pause * (1 << (attempt - 1)),
                                                               std::chrono::milliseconds(30000));
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is always false, so a notify on changed_ does not cut the pause short;
        // only the timeout or a stop ends it.
        changed_.wait_for(lock, stop, pause, [] { return false; });
    }
}

// Returns true when the stored list changed and false when it stayed the same. The new list is
// built without holding mutex_.
Result<bool> McpManager::refresh_tools(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn,
                                       const std::stop_token& stop) {
    constexpr int kMaxPages = 100;
    std::vector<ToolInfo> tools;
    std::set<std::string> names;
    std::string notice;
    std::optional<std::string> cursor;
    // Bounded, so a server that hands out cursors forever cannot keep us listing.
    for (int page = 0;; ++page) {
        // After kMaxPages pages, the listing stops and keeps the tools read so far, with a notice
        // saying so.
        if (page == kMaxPages) {
            notice = "It kept handing out pages of tools: only the first " + std::to_string(kMaxPages) + " were read";
            break;
        }
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto answer = conn->request("tools/list", params, options_.start_timeout, stop);
        if (!answer) return make_error(answer.error());
        if (!answer->is_object() || !answer->contains("tools") || !(*answer)["tools"].is_array())
            return make_error("the answer has no \"tools\" array");
        for (const json& t : (*answer)["tools"]) {
            // Entries that read_tool rejects are skipped, and so is a name already seen on any
            // earlier page.
            auto info = read_tool(server->config.name, t);
            // The same name twice would make calls ambiguous: the first one counts.
            if (!info || !names.insert(info->name).second) continue;
            // The cap is checked only when one more valid tool arrives, so a server with exactly
            // kMaxToolsPerServer tools gets no notice.
            if (tools.size() == kMaxToolsPerServer) {
                notice = "It offers more than " + std::to_string(kMaxToolsPerServer) + " tools: only the first " +
                         std::to_string(kMaxToolsPerServer) + " are used";
                break;
            }
            tools.push_back(std::move(*info));
        }
        if (!notice.empty()) break;
        auto next = answer->find("nextCursor");
        if (next == answer->end() || !next->is_string() || next->get<std::string>().empty()) break;
        cursor = next->get<std::string>();
    }
    assign_exposed_names(tools);
    for (auto& t : tools)
        if (t.refused.empty()) t.prompt_bytes = prompt_entry(t).size();
    std::lock_guard<std::mutex> lock(mutex_);
    // enabled is worked out under mutex_ because page_ can be changed from the page at the same
    // time.
    for (auto& t : tools) t.enabled = !disabled_in(server->config, page_, t.name);
    auto same = [](const ToolInfo& a, const ToolInfo& b) {
        return a.name == b.name && a.exposed_name == b.exposed_name && a.fingerprint == b.fingerprint &&
               a.enabled == b.enabled && a.refused == b.refused;
    };
    // The notice is part of the comparison, so a change in the notice alone still counts. Fields
    // that same does not compare never count as a change.
    const bool changed = notice != server->notice || tools.size() != server->tools.size() ||
                         !std::equal(tools.begin(), tools.end(), server->tools.begin(), same);
    if (!changed) return false;
    server->tools = std::move(tools);
    server->notice = std::move(notice);
    server->revision = ++last_revision_;
    return true;
}

json McpManager::state_locked() const {
    json tools = json::object();
    for (const auto& [name, names] : page_.tools) tools[name] = names;
    // The two lists are always written; "samplingOff" is written only when some server has
    // sampling switched off.
    json state{{"disabledServers", page_.servers}, {"disabledTools", tools}};
    if (!page_.no_sampling.empty()) state["samplingOff"] = page_.no_sampling;
    return state;
}

Result<std::shared_ptr<McpManager::Server>> McpManager::save_switch(const std::string& server_name,
                                                                    const std::function<Result<void>(Server&)>& change) {
    // Finds the server, applies change and snapshots the switches in one locked step, then writes
    // the file after releasing mutex_. An error from change leaves the file untouched.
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
    // An error in creating the directory is not reported here; only the write's result is
    // returned.
    std::filesystem::create_directories(options_.state_file.parent_path(), ec);
    ZARN_TRY(write_file_atomically(options_.state_file, state.dump(2) + "\n"));
    return server;
}

Result<void> McpManager::set_tool_enabled(const std::string& server_name, const std::string& tool, bool enabled) {
    if (tool.empty()) return make_error("tool is missing");
    // One change at a time, so the file always ends with the latest switches.
    std::lock_guard<std::mutex> writing(state_write_);
    auto server = save_switch(server_name, [&](Server& s) -> Result<void> {
        // Switching off a tool that mcp.json already lists is accepted and only adds the tool to
        // the page's list.
        if (enabled && listed_in(s.config.disabled_tools, tool))
            return make_error("\"" + tool + "\" is switched off in mcp.json (disabledTools); change it there");
        auto& page = page_.tools;
        // The tool does not have to be in the current list. The switch is saved and takes effect
        // when a later listing brings that tool.
        if (enabled) page[server_name].erase(tool);
        else page[server_name].insert(tool);
        if (page[server_name].empty()) page.erase(server_name);
        for (auto& t : s.tools)
            if (t.name == tool) t.enabled = enabled;
        s.revision = ++last_revision_;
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
        // Joining happens outside mutex_, which the supervisor needs while it ends its session.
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
    // A failed server's thread has already returned from supervise, so erasing it only joins the
    // thread before a new one is stored under the same name.
    if (running != supervisors_.end()) supervisors_.erase(running);  // the one that gave up
    announce(server);
    start_supervisor(server);
    return ok_result();
}

}  // namespace zarn::mcp
