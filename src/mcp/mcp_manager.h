#pragma once
// Every configured MCP server, its session and its tools. Servers start in the background (the
// application never waits for them); each has a supervisor thread that connects, lists the
// tools, follows list changes, and restarts a server that ended by itself with a growing pause,
// at most five times until the next reload. Calls go to the server's current session.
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
#include "mcp/mcp_config.h"
#include "tools/tool_call.h"

namespace zarn::http {
class HttpClient;
}

namespace zarn::mcp {

class Connection;

inline constexpr int kMaxRestarts = 5;

// One tool as the model and the page see it.
struct ToolInfo {
    std::string server;
    std::string name;          // the server's own name for it
    std::string exposed_name;  // mcp__<server>__<tool>
    std::string description;
    nlohmann::json input_schema;
    std::string fingerprint;   // see tool_fingerprint
    bool enabled = true;
};

struct ManagerOptions {
    std::filesystem::path config_file;  // ~/.zarn/mcp.json
    // Which tools the user switched off from the page: {"disabledTools": {"server": [names]}}.
    // Kept apart from mcp.json, so the user's own file is never rewritten by the application.
    std::filesystem::path state_file;   // ~/.zarn/mcp-state.json
    std::filesystem::path overflow_dir; // where results too long for the model are saved
    GetEnv getenv;
    std::shared_ptr<http::HttpClient> http;
    // Called with a server's entry (as in list()) whenever its status or tools change; from any
    // thread, never under a lock.
    std::function<void(const nlohmann::json&)> on_update;
    std::chrono::milliseconds first_restart_pause{500};
    std::chrono::milliseconds start_timeout{30000};
};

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
    // "status", "error", "stderr", "restarts", "tools": [{"name", "exposedName", "description",
    // "enabled"}]}]}
    nlohmann::json list() const;

    // Switches one tool on or off and remembers it in the state file.
    Result<void> set_tool_enabled(const std::string& server, const std::string& tool, bool enabled);

    // The enabled tools of the servers that are ready, for the prompt and the parser.
    std::vector<ToolInfo> tools() const;

    // The approval key of a tool (see tool_fingerprint); nullopt for an unknown name.
    std::optional<std::string> approval_key(const std::string& exposed_name) const;

    // Runs one call; every problem is an error result the model reads.
    ToolResult call(const ToolCall& call, const std::stop_token& stop);

    // The status of one server ("disabled", "error", "starting", "ready", "restarting",
    // "failed", "stopped"); "" for an unknown name. For tests and the page.
    std::string status(const std::string& server) const;

    struct Server;

  private:
    void supervise(const std::shared_ptr<Server>& server, std::stop_token stop);
    Result<void> refresh_tools(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn,
                               const std::stop_token& stop);
    void set_status(const std::shared_ptr<Server>& server, const std::string& status, const std::string& error);
    nlohmann::json entry_locked(const Server& server) const;
    void announce(const std::shared_ptr<Server>& server);

    ManagerOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::string> config_error_;
    std::vector<std::shared_ptr<Server>> servers_;
    std::vector<std::jthread> supervisors_;
    // The page's switches by server, loaded from the state file.
    std::map<std::string, std::set<std::string>> page_disabled_;
    std::mutex state_write_;
    std::mutex lifecycle_;  // start, stop and reload one at a time
};

// The system prompt's section for these tools: each with its description and arguments and an
// example call. Empty when there are none.
std::string prompt_section(const std::vector<ToolInfo>& tools);

}  // namespace zarn::mcp
