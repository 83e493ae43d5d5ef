#pragma once
// Every configured MCP server, its session and its tools. Servers start in the background (the
// application never waits for them); each has a supervisor thread that connects, lists the
// tools, follows list changes (at most one listing per list_interval, however often the server
// says its list changed), and restarts a server that ended by itself with a growing pause, at
// most five times until the next reload. Calls go to the server's current session.
//
// The limits of tool_list.h apply to every list. Which tools the model gets is decided in one
// place (offered): enabled tools of ready servers, in server-name order, without the refused
// ones, without a second tool of the same exposed name, and as many as fit the prompt's share.
//
// An HTTP server that answers 401 needs a sign-in (server_auth.h): it waits in "needs-sign-in"
// until the page's "Sign in", or a tool call in a run someone watches, has signed it in, and
// then connects at once. A run nobody watches never opens a browser: its calls fail and say so.
//
// Thread-safety: every public member may be called from any thread. One lock guards the
// servers' records; it is never held while talking to a server or touching the disk.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "mcp/connection.h"
#include "mcp/mcp_config.h"
#include "mcp/server_auth.h"
#include "mcp/tool_list.h"
#include "tools/tool_call.h"

namespace zarn::http {
class HttpClient;
}

namespace zarn::mcp {

class Connection;

inline constexpr int kMaxRestarts = 5;

// What the user switched off from the page, by server.
struct PageSwitches {
    std::set<std::string> servers;
    std::map<std::string, std::set<std::string>> tools;
    // Servers whose sampling requests are refused without asking.
    std::set<std::string> no_sampling;
};

// How the model answers a sampling request the user allowed: the request (client_requests.h),
// and what answered. The provider and model are the conversation's.
struct SamplingRun {
    std::string text;
    std::string model;
    bool hit_limit = false;
};
struct SamplingRequest;

struct ManagerOptions {
    std::filesystem::path config_file;  // ~/.zarn/mcp.json
    // Which servers and tools the user switched off from the page:
    // {"disabledServers": [names], "disabledTools": {"server": [names]}}. Kept apart from
    // mcp.json, so the user's own file is never rewritten by the application.
    std::filesystem::path state_file;   // ~/.zarn/mcp-state.json
    std::filesystem::path overflow_dir; // where results too long for the model are saved
    GetEnv getenv;
    std::shared_ptr<http::HttpClient> http;
    // Called with a server's entry (as in list()) whenever its status or tools change; from any
    // thread, never under a lock.
    // The entry is a summary (no tool list), so no server can make one event large: the page asks
    // list() for the tools when "toolsRevision" changes.
    std::function<void(const nlohmann::json&)> on_update;
    // Prepares the sandbox rule set for a server on stdio whose entry asks for one, or says why
    // it cannot be had (the server then does not start). Unset: such servers do not start.
    std::function<Result<int>(const ServerConfig&)> confine;
    std::chrono::milliseconds first_restart_pause{500};
    std::chrono::milliseconds start_timeout{30000};
    // The shortest time between two listings of one server's tools.
    std::chrono::milliseconds list_interval{1000};
    // Where an HTTP server's sign-in keeps its tokens (the keyring), how it opens the browser,
    // its clock (ms since the epoch; unset: the system's) and how long it waits for the browser.
    TokenStore tokens;
    std::function<Result<void>(const std::string& url)> open_browser;
    std::function<int64_t()> now_ms;
    std::chrono::milliseconds sign_in_limit{std::chrono::minutes(5)};
    // Events for the page besides the entries: "mcp:elicitation", "mcp:sampling",
    // "mcp:request_closed" and "mcp:resource_updated". From any thread, never under a lock.
    std::function<void(const std::string& name, const nlohmann::json& payload)> on_event;
    // Runs an allowed sampling request with the conversation's provider and model. Unset: no
    // sampling is offered to servers.
    std::function<Result<SamplingRun>(const SamplingRequest&, const std::stop_token&)> sample;
    // {"provider", "model"} that would answer a sampling request now, for the card.
    std::function<nlohmann::json()> sampling_model;
};

// Whether someone watches the run that calls a tool: only then may a call open the browser for
// a sign-in.
enum class Attendance { Attended, Unattended };

// The longest error text a server's entry carries (its status line, not a log).
inline constexpr size_t kMaxEntryErrorChars = 2000;

class McpManager {
  public:
    explicit McpManager(ManagerOptions options);
    ~McpManager();
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Reads the configuration and starts every enabled server in the background.
    void start();
    // Ends every server and starts them again from a fresh read of the files.
    void reload();
    // Ends every server's process group and joins every thread; calls in flight fail.
    void stop();

    // {"configFile", "error" (null or text), "servers": [{"name", "transport", "enabled",
    // "configEnabled", "status", "error", "notice", "stderr", "restarts", "toolCount",
    // "toolsRevision", "signIn", "signInError", "tools": [{"name", "exposedName", "description", "enabled",
    // "configEnabled", "reason"}]}]}. "enabled" is the switch as it stands; "configEnabled" false
    // means mcp.json switched it off, so only mcp.json can switch it on. A server's "notice" says
    // which limit its list went over (null when none); a tool's "reason" says why the model does
    // not get it although it is switched on (null when it does). "toolsRevision" changes whenever
    // a server's tools or their switches change. "signIn" is null for a server that never asked
    // for a sign-in, else "required", "pending" (the browser is open on it) or "signedIn";
    // "signInError" says why the last sign-in or refresh failed (null when none did). The update
    // events carry the same entries without "tools".
    nlohmann::json list() const;

    // Switches one tool on or off and remembers it in the state file.
    Result<void> set_tool_enabled(const std::string& server, const std::string& tool, bool enabled);

    // Switches a whole server off (its session ends, its tools leave the prompt) or on again
    // (it starts, also after it gave up restarting), and remembers it in the state file. A
    // server that mcp.json switches off cannot be switched on here. Waits for the server's
    // process to end, so callers keep it off the main thread.
    Result<void> set_server_enabled(const std::string& server, bool enabled);

    // The enabled tools of the servers that are ready, or that wait for a sign-in after they had
    // tools, for the prompt and the parser.
    std::vector<ToolInfo> tools() const;

    // The approval key of a tool (see tool_fingerprint); nullopt for an unknown name.
    std::optional<std::string> approval_key(const std::string& exposed_name) const;

    // Runs one call; every problem is an error result the model reads. A server that needs a
    // sign-in gets one in the browser when someone watches the run (the call waits for it), and
    // fails the call otherwise.
    ToolResult call(const ToolCall& call, const std::stop_token& stop, Attendance attendance = Attendance::Unattended);

    // Starts an HTTP server's sign-in in the browser: {"url": the authorization URL}. The
    // outcome arrives in the server's update events.
    Result<nlohmann::json> sign_in(const std::string& server, const std::stop_token& stop);
    // Forgets an HTTP server's tokens (keyring and memory); its session ends, and it needs a
    // sign-in again.
    Result<void> sign_out(const std::string& server);

    // A ready server's resources and resource templates: {"resources": [{uri, name, title?,
    // description?, mimeType?, size?}], "templates": [{uriTemplate, name, …}]}, every page of
    // them up to a bound.
    Result<nlohmann::json> list_resources(const std::string& server, const std::stop_token& stop);
    // {"contents": [...]} as the server sent them. The server then tells us when the resource
    // changes ("mcp:resource_updated"), where it offers that.
    Result<nlohmann::json> read_resource(const std::string& server, const std::string& uri, const std::stop_token& stop);
    // {"prompts": [{name, title?, description?, arguments: [{name, title?, description?, required}]}]}.
    Result<nlohmann::json> list_prompts(const std::string& server, const std::stop_token& stop);
    // {"description"?, "messages": [...]} as the server sent them.
    Result<nlohmann::json> get_prompt(const std::string& server, const std::string& name, const nlohmann::json& arguments,
                                      const std::stop_token& stop);
    // Lets a server ask for the model's answers (each one still needs the user's yes) or not,
    // remembered in the state file.
    Result<void> set_sampling(const std::string& server, bool enabled);
    // The user's answer to an elicitation or a sampling request: "accept" (with the form's
    // values for an elicitation), "decline" or "cancel". An accepted sampling request runs the
    // model before this returns. An error leaves the request waiting (values that do not fit
    // the form) or says it is gone.
    Result<void> answer(const std::string& id, const std::string& action, const nlohmann::json& content,
                        const std::stop_token& stop);

    // The status of one server ("disabled", "error", "starting", "ready", "restarting",
    // "needs-sign-in", "failed", "stopped"); "" for an unknown name. For tests and the page.
    std::string status(const std::string& server) const;

    struct Server;
    struct ClientRequest;

  private:
    // The hooks of a server's sessions: list changes, resource updates and its own requests.
    ConnectionHooks hooks_for(const std::shared_ptr<Server>& server);
    void on_server_notification(const std::shared_ptr<Server>& server, const std::string& method,
                                const nlohmann::json& params);
    void on_server_request(const std::shared_ptr<Server>& server, const nlohmann::json& id, const std::string& method,
                           const nlohmann::json& params, std::function<void(nlohmann::json)> reply);
    // Drops a waiting request (withdrawn by the server, or its session ended) and tells the page.
    void close_request(const std::string& id, const std::string& reason);
    void close_requests_of(const std::string& server, const std::string& reason);
    void emit(const std::string& name, const nlohmann::json& payload) const;
    // The session of a ready server offering `capability` ("resources", "prompts").
    Result<std::shared_ptr<Connection>> session_for(const std::string& server, const char* capability) const;
    void start_supervisor(const std::shared_ptr<Server>& server);
    void supervise(const std::shared_ptr<Server>& server, std::stop_token stop);
    // Lists the server's tools; answers whether they changed.
    Result<bool> refresh_tools(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn,
                               const std::stop_token& stop);
    void set_status(const std::shared_ptr<Server>& server, const std::string& status, const std::string& error);
    nlohmann::json summary_locked(const Server& server) const;
    // For each server (in servers_ order) and each of its tools, why the model does not get it
    // ("" when it does, or when the tool or its server is off, which the entry already shows).
    std::vector<std::vector<std::string>> offered_locked() const;
    nlohmann::json state_locked() const;
    // Finds the server, lets `change` refuse or make a page switch under the records' lock, and
    // writes the state file. Callers hold state_write_.
    Result<std::shared_ptr<Server>> save_switch(const std::string& server,
                                                const std::function<Result<void>(Server&)>& change);
    void announce(const std::shared_ptr<Server>& server);
    // A tool by its exposed name, with its server as it stands.
    struct Target {
        std::shared_ptr<Server> server;  // null: no server offers the tool
        ToolInfo tool;
        std::string not_offered;
        std::shared_ptr<Connection> conn;
        std::string status;
        std::string error;
        bool needs_sign_in = false;
    };
    Target target_of(const std::string& exposed_name) const;
    std::shared_ptr<ServerAuth> make_auth(const std::shared_ptr<Server>& server);
    // After a session ended or failed to start: when the server needs a sign-in, waits in
    // "needs-sign-in" until it has one. Answers whether to connect again at once (also when
    // the session only ended for its sign-in).
    bool wait_for_sign_in(const std::shared_ptr<Server>& server, const std::string& failure, const std::stop_token& stop);
    Result<std::shared_ptr<ServerAuth>> auth_of(const std::string& server) const;
    // Signs a server in for a call: in the browser when someone watches, else an error that
    // says why not. Answers once the server is ready again.
    Result<void> sign_in_for_call(const std::shared_ptr<Server>& server, Attendance attendance, const std::stop_token& stop);

    ManagerOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::string> config_error_;
    uint64_t last_revision_ = 0;
    std::vector<std::shared_ptr<Server>> servers_;
    // The page's switches, loaded from the state file.
    PageSwitches page_;
    std::mutex state_write_;
    std::mutex lifecycle_;  // start, stop, reload and server switches one at a time
    // Each running server's supervisor by server name; guarded by lifecycle_.
    std::map<std::string, std::jthread> supervisors_;
    // Requests of servers waiting for the user, by our id; guarded by mutex_.
    std::map<std::string, std::shared_ptr<ClientRequest>> requests_;
    uint64_t next_request_ = 0;
};

}  // namespace zarn::mcp
