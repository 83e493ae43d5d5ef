#pragma once
// The state of one MCP session, shared by the parts that work on it: connection.cpp (messages,
// requests and the session's end), connection_stdio.cpp (a server on pipes) and
// connection_http.cpp (Streamable HTTP).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/http/http_client.h"
#include "mcp/connection.h"
#include "mcp/server_auth.h"
#include "platform/process.h"

namespace zarn::mcp {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Pending {
    std::optional<json> result;
    std::optional<std::string> error;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
};

// How long a notification or a reply to the server may take to write before it is given up:
// they have no caller with a deadline of their own.
inline constexpr std::chrono::milliseconds kNoticeWriteLimit{5000};

// Which POSTs carry the session: an initialize starts a new one, so it carries none.
enum class PostKind { Message, Initialize };

struct Connection::Impl {
    ServerConfig config;
    ConnectionHooks hooks;
    std::shared_ptr<http::HttpClient> http;

    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::map<int64_t, Pending> pending;
    int64_t next_id = 1;
    bool closed = false;
    bool closing = false;  // close() was called: the end is ours, not the server's
    std::string reason;
    std::string err_tail;
    std::optional<std::string> session_id;
    std::string protocol_version;  // what initialize agreed on; "" before
    json server_capabilities = json::object();
    // Requests of the server waiting for our reply: our own requests do not time out meanwhile.
    int open_server_requests = 0;
    // Whether the session may still be written to by a late reply to the server. A reply can
    // come from the user long after the session ended; close() clears this (under its lock,
    // which a reply holds while it writes) before anything is torn down.
    struct Life {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Life> life = std::make_shared<Life>();
    std::chrono::milliseconds init_timeout{30000};

    // stdio
    PipedChild child;
    // Whether a message is being written (guarded by `mutex`): one writer at a time, and a
    // caller queued behind a write to a server that stopped reading gives up at its own deadline.
    bool writing = false;
    std::thread reader;

    // HTTP: each POST on its own thread, with a stop source per request id (0 for notifications).
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
        int64_t id = 0;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers;
    // One renewal of an expired session at a time; the others wait for it and use its result.
    std::mutex renew_mutex;
    // The GET stream for messages the server starts, and the stop source of its current
    // connection (a renewed session ends it, so the next one carries the new session id).
    std::jthread listener;
    std::once_flag listener_started;
    std::stop_source listen_round;

    // Messages and the session's end, for both transports (connection.cpp).
    void append_stderr(std::string_view text);
    // Marks the session as ended by the server or the transport; every waiting request fails.
    void end_session(const std::string& why);
    void fail_request(int64_t id, const std::string& why);
    void handle_message(const json& message);
    void handle_server_request(const json& id, const std::string& method, const json& params);
    void handle_text(std::string_view text);
    Result<void> send(const json& message, int64_t id, Clock::time_point deadline, const std::stop_token& stop);

    // stdio (connection_stdio.cpp).
    // Writes one message by `deadline`. A server that stops reading its input fills the pipe;
    // the write then gives up at the deadline (or when `stop` is set) instead of waiting for
    // ever. A message cut off part-way would leave the server reading a broken line, so that
    // also ends the session.
    Result<void> write_line(std::string text, Clock::time_point deadline, const std::stop_token& stop);
    bool closed_now() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    std::string closed_text() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reason.empty() ? "The MCP server's session has ended" : reason;
    }
    void read_loop();
    std::string stderr_tail() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::string_view t = err_tail;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
        return std::string(t);
    }

    // Streamable HTTP (connection_http.cpp).
    Result<void> post(std::string body, int64_t id, PostKind kind);
    void stop_worker(int64_t id);
    // What a request carried: the session id and the access token.
    struct Sent {
        std::optional<std::string> session;
        std::optional<std::string> token;
    };
    // The request with the configured headers, the sign-in's access token (refreshed first when
    // `refresh` allows and it is about to expire) and, except for an initialize, the session's.
    http::Request base_request(const std::string& method, PostKind kind, const std::stop_token& stop, Sent* sent = nullptr,
                               Refresh refresh = Refresh::Allowed) const;
    // What a request may still do once: start a new session after a 404, and send again after a
    // 401 with a newer token.
    struct Retries {
        bool renew_session = true;
        bool reauthorize = true;
    };
    void run_post(const std::string& body, int64_t id, PostKind kind, const std::stop_token& stop, Retries retries);
    static bool is_event_stream(const http::HttpStream& stream) {
        return stream.header("Content-Type").value_or("").find("text/event-stream") != std::string::npos;
    }
    // Handles every message of an event stream until it ends. Answers whether anything came
    // and, when the stream broke, why.
    Result<bool> read_events(http::HttpStream& stream, const std::stop_token& stop);
    // Starts a new session in place of `expired`, unless another thread already did.
    Result<void> renew_session(const std::string& expired, const std::stop_token& stop);
    // Keeps the optional GET stream open, on which the server sends what no request of ours
    // asked for (list changes, pings). A 405 means the server offers none: then it is never
    // asked again. A 404 means an expired session or, from some servers, no stream: a ping
    // tells which (in an expired session it starts a new one, as any request does). A stream
    // that ends or breaks is opened again after a pause that doubles up to 30 s and starts over
    // once a stream delivered something. Other client errors will not mend themselves, so they
    // also end the listening.
    void listen_loop(const std::stop_token& stop);

    // Requests (connection.cpp).
    Result<json> request(const std::string& method, json params, std::chrono::milliseconds timeout, const std::stop_token& stop);
    Result<void> notify(const std::string& method, json params, const std::stop_token& stop = {});
    Result<json> initialize(std::chrono::milliseconds timeout, const std::stop_token& stop);
};

}  // namespace zarn::mcp
