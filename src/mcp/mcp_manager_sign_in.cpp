// The sign-ins of HTTP tool servers, for McpManager: each server's ServerAuth, the wait of a
// server that needs one, and the sign-in a call brings about.
#include "common/log.h"
#include "mcp/mcp_manager_impl.h"

namespace zarn::mcp {

using nlohmann::json;

std::shared_ptr<ServerAuth> McpManager::make_auth(const std::shared_ptr<Server>& server) {
    AuthOptions o;
    o.http = options_.http;
    o.tokens = options_.tokens;
    o.now_ms = options_.now_ms;
    o.open_browser = options_.open_browser;
    o.sign_in_limit = options_.sign_in_limit;
    std::weak_ptr<Server> weak = server;
    o.on_change = [this, weak](SignIn state, const std::string& error) {
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s->sign_in = state;
            s->sign_in_error = error;
            // A session whose sign-in went away ends, so the server shows that it needs one; a
            // server waiting for a sign-in sees it here.
            if (state == SignIn::Required && s->status == "ready") s->reconnect = true;
            changed_.notify_all();
        }
        announce(s);
    };
    return std::make_shared<ServerAuth>(server->config, std::move(o));
}

McpManager::~McpManager() { stop(); }

bool McpManager::wait_for_sign_in(const std::shared_ptr<Server>& server, const std::string& failure,
                                  const std::stop_token& stop) {
    const bool refused = failure.find(kSignInNeeded) != std::string::npos;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool needed = server->sign_in == SignIn::Required || server->sign_in == SignIn::Pending;
        // A session that ended for its sign-in, or was refused for want of one: if a sign-in has
        // come meanwhile, connect again at once.
        if (server->reconnect || (refused && !needed)) return true;
        if (!needed) return false;
    }
    set_status(server, "needs-sign-in", "");
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, stop, [&] { return server->sign_in == SignIn::SignedIn; });
    return !stop.stop_requested();
}

Result<std::shared_ptr<ServerAuth>> McpManager::auth_of(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servers_) {
        if (s->config.name != name) continue;
        if (s->config.error) return make_error("\"" + name + "\" cannot be used: " + *s->config.error);
        if (s->config.transport != TransportKind::Http)
            return make_error("\"" + name + "\" runs on this computer (stdio): there is nothing to sign in to");
        if (!s->auth) return make_error("\"" + name + "\" sends an Authorization header of its own from mcp.json");
        return s->auth;
    }
    return make_error("No MCP server named \"" + name + "\"");
}

Result<json> McpManager::sign_in(const std::string& server, const std::stop_token& stop) {
    auto auth = auth_of(server);
    if (!auth) return make_error(auth.error());
    auto url = (*auth)->start_sign_in(stop);
    if (!url) return make_error(url.error());
    return json{{"url", *url}};
}

Result<void> McpManager::sign_out(const std::string& server) {
    auto auth = auth_of(server);
    if (!auth) return make_error(auth.error());
    return (*auth)->sign_out();
}

Result<void> McpManager::sign_in_for_call(const std::shared_ptr<Server>& server, Attendance attendance,
                                          const std::stop_token& stop) {
    const std::string& name = server->config.name;
    if (attendance == Attendance::Unattended)
        return make_error("The MCP server \"" + name +
                          "\" needs a sign-in, and a run nobody watches (a scheduled one) never opens a browser for it: "
                          "sign in under Settings → Tool Servers, then run it again");
    // A sign-in already in progress (from the page, or another call) is waited for, not doubled.
    if (auto started = server->auth->start_sign_in(stop, ServerAuth::Start::UnlessRunning); !started)
        return make_error("Signing in to the MCP server \"" + name + "\" failed: " + started.error());
    if (auto done = server->auth->wait_sign_in(stop); !done)
        return make_error("Signing in to the MCP server \"" + name + "\" failed: " + done.error());
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, stop, options_.start_timeout,
                      [&] { return server->status == "ready" && server->conn && !server->reconnect; });
    if (server->status != "ready")
        return make_error("Signed in to the MCP server \"" + name + "\", but it is not ready (" + server->status +
                          (server->error.empty() ? "" : ": " + server->error) + ")");
    return ok_result();
}

}  // namespace zarn::mcp
