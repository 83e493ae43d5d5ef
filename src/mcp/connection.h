#pragma once
// One live JSON-RPC session with one MCP server, over the server's standard streams or over
// Streamable HTTP. It matches answers to requests, resets a request's deadline on progress,
// answers the server's pings, sends a cancel when a request times out or is stopped, and fails
// every waiting request as soon as the server ends or the transport breaks.
//
// Over stdio, every write is bounded: a server that stops reading its input fails the request
// when the request's own time is up (a message cut off part-way also ends the session), and
// notifications give up after 5 s. Over HTTP, the session also listens on the optional GET
// event stream for what the server sends unasked (a 405 means it offers none), and a request
// answered 404 while a session is in use starts a new session once and is sent again. A request
// answered 401 is sent again once when the sign-in found a newer token; otherwise it fails with
// kSignInNeeded.
//
// Threads: a stdio session has one reader thread of its own (standard output and standard error);
// an HTTP session runs each POST on a thread of its own, since a POST's answer may be an event
// stream that lasts as long as the call, and one thread for the GET stream. Every thread is
// joined by close(), which the destructor also calls. Requests may be made from any number of
// threads at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/result.h"
#include "mcp/mcp_config.h"

namespace zarn::http {
class HttpClient;
}

namespace zarn::mcp {

class ServerAuth;

inline constexpr const char* kProtocolVersion = "2025-11-25";
// A line (one message) from a stdio server longer than this ends the session: the alternative
// is growing without bound on a server that never writes a line feed.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
// The error of a request that the server refused for want of a sign-in.
inline constexpr const char* kSignInNeeded = "The server asks to sign in (HTTP 401 Unauthorized)";
// Where a form's field order, as the server wrote it, travels with the parsed schema.
inline constexpr const char* kFieldOrderKey = "x-field-order";
// How much of a server's standard error is kept for its status.
inline constexpr size_t kStderrTail = 4096;

struct ConnectionHooks {
    // The server said its tool list changed. Called on a session thread: only note it.
    std::function<void()> on_tools_changed;
    // The session ended by itself (the server exited, the transport broke). Called once, on a
    // session thread: only note it.
    std::function<void()> on_closed;
    // The sign-in of an HTTP server (null: none). Its access token goes with every request, and
    // a 401 is handed to it: one refresh and one more try, else the request fails.
    std::shared_ptr<ServerAuth> auth;
    // Any other notification of the server (resource and prompt list changes, resource updates,
    // cancels of its own requests). Called on a session thread: only note it.
    std::function<void(const std::string& method, const nlohmann::json& params)> on_notification;
    // A request of the server's own other than ping (elicitation, sampling). Called on a session
    // thread, so it must not wait for anything: it keeps `reply` and calls it once, from any
    // thread, when the answer is known, with {"result": …} or {"error": {"code", "message"}}.
    // Unset: every such request is answered "method not found". While a request of the server
    // waits for its reply, our own requests to it do not time out: a server may well need the
    // reply before it can answer them.
    std::function<void(const nlohmann::json& id, const std::string& method, const nlohmann::json& params,
                       std::function<void(nlohmann::json answer)> reply)>
        on_request;
    // What initialize declares we can do; only what on_request really handles.
    nlohmann::json capabilities = nlohmann::json::object();
};

class Connection {
  public:
    // Starts the server's process (stdio) or prepares the endpoint (HTTP). No message is sent.
    // `sandbox` is a prepared rule set the server's process applies to itself (-1: none); open
    // takes it over and closes it.
    static Result<std::shared_ptr<Connection>> open(const ServerConfig& config,
                                                    std::shared_ptr<http::HttpClient> http,
                                                    ConnectionHooks hooks, const GetEnv& getenv, int sandbox = -1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a request and waits for its result. Errors: the server's JSON-RPC error, the session
    // ending, "Timed out after N s" (a progress notification for the request restarts the
    // clock) or "Stopped"; after the last two a cancel notification is sent.
    Result<nlohmann::json> request(const std::string& method, nlohmann::json params,
                                   std::chrono::milliseconds timeout, const std::stop_token& stop);
    Result<void> notify(const std::string& method, nlohmann::json params);

    // initialize, then notifications/initialized.
    Result<nlohmann::json> initialize(std::chrono::milliseconds timeout, const std::stop_token& stop);

    // Ends the session: the server's process group, every thread, every waiting request.
    void close();
    bool closed() const;
    // Why the session ended by itself ("" while it runs), with the server's last standard error.
    std::string closed_reason() const;
    // What the server said it offers in its initialize answer ({} before).
    nlohmann::json server_capabilities() const;
    std::string stderr_tail() const;

    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// The environment a stdio server gets: PATH, HOME, USER, LOGNAME, LANG, LC_ALL, TMPDIR and
// XDG_RUNTIME_DIR from ours when set, then the entry's own `env` on top. Nothing else of ours
// (keys, tokens) reaches it.
std::vector<std::string> server_environment(const ServerConfig& config, const GetEnv& getenv);

}  // namespace zarn::mcp
