#pragma once
// The record of one server, shared by the manager's files: mcp_manager.cpp (sessions and tools)
// and server_features.cpp (resources, prompts, and the server's own requests).
#include <set>
#include <string>
#include <vector>

#include "mcp/connection.h"
#include "mcp/mcp_manager.h"

namespace zarn::mcp {

struct McpManager::Server {
    ServerConfig config;
    std::string status;
    std::string error;
    std::vector<ToolInfo> tools;
    // Which limit the last listing went over ("" when none).
    std::string notice;
    // Changes whenever the tools or their switches change (unique across servers and reloads).
    uint64_t revision = 0;
    std::shared_ptr<Connection> conn;
    // What the last session wrote to standard error, kept after it ended: a server that failed
    // is shown with the output that says why.
    std::string last_stderr;
    int restarts = 0;
    bool tools_changed = false;
    bool session_ended = false;
    // The sign-in of an HTTP server (null for the others), and what it last said of itself.
    std::shared_ptr<ServerAuth> auth;
    SignIn sign_in = SignIn::None;
    std::string sign_in_error;
    // The session is to end and start again at once (its sign-in went away).
    bool reconnect = false;
    // What the server said it offers when its session began ({} while none runs), and revisions
    // that change when its resources or prompts change (unique across servers and reloads).
    nlohmann::json capabilities = nlohmann::json::object();
    uint64_t resources_revision = 0;
    uint64_t prompts_revision = 0;
    // Resources of this session whose updates the server sends us.
    std::set<std::string> subscribed;
    // Tool calls in flight, by whether someone watches the run: a request of the server's own
    // while only unattended calls run is declined, as nobody is there to answer it.
    int attended_calls = 0;
    int unattended_calls = 0;
};

// A request of a server's own that waits for the user: a form (elicitation) or a question
// whether the model may answer it (sampling).
struct McpManager::ClientRequest {
    std::string id;
    std::string server;
    std::string kind;  // "elicitation" or "sampling"
    nlohmann::json server_request_id;
    std::weak_ptr<Connection> conn;
    nlohmann::json schema;    // elicitation: as read_elicitation_schema answered
    nlohmann::json sampling;  // sampling: the params as the server sent them
    std::function<void(nlohmann::json)> reply;
    // Set when the server withdraws it, so an allowed sampling run in progress ends.
    std::stop_source withdrawn;
    bool answering = false;
};

// Whether the model gets a server's tools: those of a ready server, and the ones a server that
// waits for a sign-in had, so that a call still reaches it and signs it in (or says why not).
inline bool offers_tools(const McpManager::Server& s) { return s.status == "ready" || s.status == "needs-sign-in"; }

}  // namespace zarn::mcp
