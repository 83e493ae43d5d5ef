#include "mcp/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "client/http/http_client.h"
#include "client/sse.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace zarn::mcp {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> server_environment(const ServerConfig& config, const GetEnv& getenv) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* value = getenv ? getenv(name) : nullptr) env[name] = value;
    if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : config.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

namespace {

struct Pending {
    std::optional<json> result;
    std::optional<std::string> error;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
};

// How long a notification or a reply to the server may take to write before it is given up:
// they have no caller with a deadline of their own.
constexpr std::chrono::milliseconds kNoticeWriteLimit{5000};
// The pause before the server's event stream is opened again, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstListenPause{500};
constexpr std::chrono::milliseconds kLongestListenPause{30000};

// Which POSTs carry the session: an initialize starts a new one, so it carries none.
enum class PostKind { Message, Initialize };

std::string seconds_text(std::chrono::milliseconds ms) {
    const double s = static_cast<double>(ms.count()) / 1000.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, s == std::floor(s) ? "%.0f" : "%.1f", s);
    return buf;
}

}  // namespace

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

    // ---- shared ------------------------------------------------------------------------

    void append_stderr(std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        err_tail.append(text);
        if (err_tail.size() > kStderrTail) {
            std::string_view keep(err_tail);
            keep.remove_prefix(err_tail.size() - kStderrTail);
            err_tail = utf8_lossy(keep);
        }
    }

    // Marks the session as ended by the server or the transport; every waiting request fails.
    void end_session(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return;
            closed = true;
            reason = why;
            changed.notify_all();
        }
        if (hooks.on_closed) hooks.on_closed();
    }

    void fail_request(int64_t id, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end() || it->second.result || it->second.error) return;
        it->second.error = why;
        changed.notify_all();
    }

    void handle_message(const json& message) {
        if (message.is_array()) {
            for (const json& m : message) handle_message(m);
            return;
        }
        if (!message.is_object()) return;
        auto method = message.find("method");
        if (method != message.end() && method->is_string()) {
            const std::string name = method->get<std::string>();
            auto id = message.find("id");
            if (id != message.end() && !id->is_null()) {
                // A request from the server: we offer no capabilities beyond answering pings.
                json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
                if (name == "ping") reply["result"] = json::object();
                else reply["error"] = {{"code", -32601}, {"message", "Method not found: " + name}};
                (void)send(reply, 0, Clock::now() + kNoticeWriteLimit, {});
                return;
            }
            if (name == "notifications/tools/list_changed") {
                if (hooks.on_tools_changed) hooks.on_tools_changed();
            } else if (name == "notifications/progress") {
                const json params = message.value("params", json::object());
                if (params.is_object() && params.contains("progressToken") && params["progressToken"].is_number_integer()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    auto it = pending.find(params["progressToken"].get<int64_t>());
                    if (it != pending.end()) {
                        it->second.deadline = Clock::now() + it->second.timeout;
                        changed.notify_all();
                    }
                }
            }
            return;
        }
        auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) return;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id->get<int64_t>());
        if (it == pending.end() || it->second.result || it->second.error) return;
        if (auto e = message.find("error"); e != message.end()) {
            std::string text = "MCP error";
            if (e->is_object()) {
                if (e->contains("code") && (*e)["code"].is_number()) text += " " + (*e)["code"].dump();
                if (e->contains("message") && (*e)["message"].is_string())
                    text += ": " + std::string(utf8_prefix((*e)["message"].get<std::string>(), 2000));
            }
            it->second.error = text;
        } else {
            it->second.result = message.value("result", json(nullptr));
        }
        changed.notify_all();
    }

    void handle_text(std::string_view text) {
        auto parsed = read_json(text);
        if (!parsed) {
            append_stderr("[a message that is not JSON: " + std::string(utf8_prefix(text, 200)) + "]\n");
            return;
        }
        handle_message(*parsed);
    }

    Result<void> send(const json& message, int64_t id, Clock::time_point deadline, const std::stop_token& stop) {
        std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        if (config.transport == TransportKind::Stdio) return write_line(std::move(text), deadline, stop);
        const bool starts_session = message.contains("method") && message["method"] == "initialize";
        return post(std::move(text), id, starts_session ? PostKind::Initialize : PostKind::Message);
    }

    // ---- stdio ------------------------------------------------------------------------

    // Writes one message by `deadline`. A server that stops reading its input fills the pipe;
    // the write then gives up at the deadline (or when `stop` is set) instead of waiting for
    // ever. A message cut off part-way would leave the server reading a broken line, so that
    // also ends the session.
    Result<void> write_line(std::string text, Clock::time_point deadline, const std::stop_token& stop) {
        text += '\n';
        auto not_reading = [&] {
            return "The MCP server is not reading its input: the message could not be sent in time";
        };
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_until(lock, stop, deadline, [&] { return !writing || closed; }))
                return make_error(stop.stop_requested() ? "Stopped" : not_reading());
            writing = true;
        }
        struct Release {
            Impl& s;
            ~Release() {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.writing = false;
                s.changed.notify_all();
            }
        } release{*this};
        size_t done = 0;
        std::string why;
        while (done < text.size()) {
            if (closed_now()) return make_error(closed_text());
            const ssize_t n = write(child.in, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) {
                // The server closed its input, usually on its way out: its exit status and last
                // error output, which the reader collects, say more than the broken pipe.
                std::unique_lock<std::mutex> lock(mutex);
                if (changed.wait_for(lock, std::chrono::seconds(2), [&] { return closed; }))
                    return make_error(reason.empty() ? "The MCP server's session has ended" : reason);
                return make_error("Writing to the MCP server failed: it closed its input");
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (stop.stop_requested()) {
                    why = "Stopped";
                    break;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    why = not_reading();
                    break;
                }
                pollfd p{child.in, POLLOUT, 0};
                poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                continue;
            }
            return make_error(std::string("Writing to the MCP server failed: ") + std::strerror(errno));
        }
        if (why.empty()) return ok_result();
        if (done > 0) end_session("The MCP server stopped reading its input in the middle of a message");
        return make_error(why);
    }

    bool closed_now() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    std::string closed_text() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reason.empty() ? "The MCP server's session has ended" : reason;
    }

    void read_loop() {
        std::string buffer;
        size_t search_from = 0;
        bool out_open = true, err_open = true;
        std::string why;
        char chunk[65536];
        while (why.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (closing) return;
            }
            pollfd fds[2];
            nfds_t n = 0;
            if (out_open) fds[n++] = {child.out, POLLIN, 0};
            if (err_open) fds[n++] = {child.err, POLLIN, 0};
            poll(fds, n, 100);
            while (err_open) {
                const ssize_t r = read(child.err, chunk, sizeof chunk);
                if (r > 0) append_stderr(std::string_view(chunk, static_cast<size_t>(r)));
                else if (r == 0) err_open = false;
                else if (errno != EINTR) break;
            }
            while (out_open) {
                const ssize_t r = read(child.out, chunk, sizeof chunk);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (r == 0) {
                    out_open = false;
                    break;
                }
                buffer.append(chunk, static_cast<size_t>(r));
                size_t start = 0;
                for (size_t lf; (lf = buffer.find('\n', search_from)) != std::string::npos;) {
                    std::string_view line(buffer.data() + start, lf - start);
                    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
                    if (!line.empty()) handle_text(line);
                    start = search_from = lf + 1;
                }
                buffer.erase(0, start);
                search_from = buffer.size();
                if (buffer.size() > kMaxMessageBytes) {
                    why = "The MCP server wrote a message longer than " + std::to_string(kMaxMessageBytes >> 20) + " MB";
                    break;
                }
            }
            if (!why.empty()) break;
            if (!out_open) {
                // A server that closes its output is usually on its way out; its exit status
                // (and last error output) say more than the closed pipe, so wait a moment for it.
                why = "The MCP server closed its output";
                for (int i = 0; i < 50; ++i) {
                    if (auto how = piped_child_ended(child.pid)) {
                        why = "The MCP server exited (" + *how + ")";
                        break;
                    }
                    poll(nullptr, 0, 10);
                }
                break;
            }
            if (auto how = piped_child_ended(child.pid)) why = "The MCP server exited (" + *how + ")";
        }
        while (err_open) {
            const ssize_t r = read(child.err, chunk, sizeof chunk);
            if (r > 0) append_stderr(std::string_view(chunk, static_cast<size_t>(r)));
            else if (r < 0 && errno == EINTR) continue;
            else break;
        }
        std::string tail = stderr_tail();
        if (!tail.empty()) why += "; its last error output: " + tail;
        end_session(why);
    }

    std::string stderr_tail() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::string_view t = err_tail;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
        return std::string(t);
    }

    // ---- HTTP -------------------------------------------------------------------------

    Result<void> post(std::string body, int64_t id, PostKind kind) {
        std::lock_guard<std::mutex> lock(workers_mutex);
        // After close() has collected the workers, no new one may start.
        if (closed_now()) return make_error(closed_text());
        workers.remove_if([](const Worker& w) { return w.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        Worker w;
        w.done = done;
        w.id = id;
        w.thread = std::jthread([this, body = std::move(body), id, kind, done](std::stop_token stop) {
            try {
                run_post(body, id, kind, stop, Renewal::Allowed);
            } catch (const std::exception& e) {
                fail_request(id, std::string("MCP HTTP request failed: ") + e.what());
            }
            done->store(true);
        });
        workers.push_back(std::move(w));
        return ok_result();
    }

    void stop_worker(int64_t id) {
        std::lock_guard<std::mutex> lock(workers_mutex);
        for (auto& w : workers)
            if (w.id == id) w.thread.request_stop();
    }

    // The request with the configured headers and, except for an initialize, the session's.
    // `sent_session` receives the session id the request carries.
    http::Request base_request(const std::string& method, PostKind kind,
                               std::optional<std::string>* sent_session = nullptr) const {
        http::Request r;
        r.method = method;
        r.url = config.url;
        for (const auto& [k, v] : config.headers) r.headers.emplace_back(k, v);
        if (kind == PostKind::Initialize) return r;
        std::lock_guard<std::mutex> lock(mutex);
        if (session_id) r.headers.emplace_back("Mcp-Session-Id", *session_id);
        if (!protocol_version.empty()) r.headers.emplace_back("MCP-Protocol-Version", protocol_version);
        if (sent_session) *sent_session = session_id;
        return r;
    }

    enum class Renewal { Allowed, Done };

    void run_post(const std::string& body, int64_t id, PostKind kind, const std::stop_token& stop, Renewal renewal) {
        std::optional<std::string> sent_session;
        http::Request r = base_request("POST", kind, &sent_session);
        r.headers.emplace_back("Accept", "application/json, text/event-stream");
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        auto opened = http->open(r, stop);
        if (!opened) {
            fail_request(id, "MCP HTTP request failed: " + opened.error());
            return;
        }
        if (opened->stopped()) return;
        if (auto sid = opened->header("Mcp-Session-Id"); sid && kind == PostKind::Initialize) {
            // A new session replaces one the server ended.
            std::lock_guard<std::mutex> lock(mutex);
            session_id = *sid;
        }
        const long status = opened->status();
        // The server forgot the session (it restarted, or ended an idle one): start a new one,
        // once, and send the request again in it. A notification for the old one is moot.
        if (status == 404 && sent_session && renewal == Renewal::Allowed) {
            if (id == 0) return;
            if (auto renewed = renew_session(*sent_session, stop); !renewed) {
                fail_request(id, "The MCP server ended the session and a new one could not be started: " + renewed.error());
                return;
            }
            return run_post(body, id, kind, stop, Renewal::Done);
        }
        if (!http::is_success(status)) {
            auto text = opened->read_body(64 * 1024, stop);
            std::string detail = text ? std::string(utf8_prefix(utf8_lossy(*text), 1000)) : text.error();
            fail_request(id, "MCP server answered HTTP " + http::status_text(status) + (detail.empty() ? "" : ": " + detail));
            return;
        }
        if (status == 202 || id == 0) return;
        if (is_event_stream(*opened)) {
            if (auto read = read_events(*opened, stop); !read) {
                fail_request(id, read.error());
                return;
            }
            fail_request(id, "The MCP server ended its event stream without an answer");
            return;
        }
        auto text = opened->read_body(kMaxMessageBytes, stop);
        if (!text) {
            fail_request(id, "MCP HTTP answer failed: " + text.error());
            return;
        }
        auto parsed = read_json(*text);
        if (!parsed) {
            fail_request(id, "The MCP server answered something that is not JSON: " + parsed.error());
            return;
        }
        handle_message(*parsed);
        fail_request(id, "The MCP server's answer did not answer the request");
    }

    static bool is_event_stream(const http::HttpStream& stream) {
        return stream.header("Content-Type").value_or("").find("text/event-stream") != std::string::npos;
    }

    // Handles every message of an event stream until it ends. Answers whether anything came
    // and, when the stream broke, why.
    Result<bool> read_events(http::HttpStream& stream, const std::stop_token& stop) {
        SseLineReader lines(kMaxMessageBytes);
        bool any = false;
        for (;;) {
            http::BodyItem item = stream.next(stop);
            if (item.kind == http::BodyItem::Kind::Data) {
                any = true;
                ZARN_TRY(lines.feed(item.text, [&](std::string_view payload) {
                    handle_text(payload);
                    return true;
                }));
                continue;
            }
            if (item.kind == http::BodyItem::Kind::Error) return make_error("MCP HTTP stream failed: " + item.text);
            return any;
        }
    }

    // Starts a new session in place of `expired`, unless another thread already did.
    Result<void> renew_session(const std::string& expired, const std::stop_token& stop) {
        std::lock_guard<std::mutex> renewing(renew_mutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (session_id != expired) return ok_result();
        }
        log_line("mcp: " + config.name + ": the server ended the session; starting a new one");
        ZARN_TRY(initialize(init_timeout, stop));
        {
            std::lock_guard<std::mutex> lock(mutex);
            listen_round.request_stop();
        }
        // The new session may offer other tools than the old one.
        if (hooks.on_tools_changed) hooks.on_tools_changed();
        return ok_result();
    }

    // Keeps the optional GET stream open, on which the server sends what no request of ours
    // asked for (list changes, pings). A 405 means the server offers none: then it is never
    // asked again. A 404 means an expired session or, from some servers, no stream: a ping
    // tells which (in an expired session it starts a new one, as any request does). A stream
    // that ends or breaks is opened again after a pause that doubles up to 30 s and starts over
    // once a stream delivered something. Other client errors will not mend themselves, so they
    // also end the listening.
    void listen_loop(const std::stop_token& stop) {
        auto pause = kFirstListenPause;
        while (!stop.stop_requested()) {
            std::stop_source round;
            {
                std::lock_guard<std::mutex> lock(mutex);
                listen_round = round;
            }
            std::stop_callback forward(stop, [round]() mutable { round.request_stop(); });
            std::optional<std::string> sent_session;
            http::Request r = base_request("GET", PostKind::Message, &sent_session);
            r.headers.emplace_back("Accept", "text/event-stream");
            auto opened = http->open(r, round.get_token());
            if (!opened) {
                log_line("mcp: " + config.name + ": the server's event stream failed: " + opened.error());
            } else if (!opened->stopped()) {
                const long status = opened->status();
                if (status == 405) return;
                if (status == 404) {
                    if (!sent_session) return;
                    const bool alive = request("ping", json::object(), init_timeout, stop).ok();
                    bool renewed;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        renewed = session_id != sent_session;
                    }
                    if (alive && !renewed) return;
                    if (alive) continue;  // listen in the new session at once
                } else if (http::is_success(status) && is_event_stream(*opened)) {
                    auto read = read_events(*opened, round.get_token());
                    if (read && *read) pause = kFirstListenPause;
                } else {
                    log_line("mcp: " + config.name + ": the server's event stream answered HTTP " + http::status_text(status));
                    if (status >= 400 && status < 500) return;
                }
            }
            if (round.stop_requested()) continue;  // stopped, or a renewed session: go on at once
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, stop, pause, [&] { return closed; })) return;
            pause = std::min(pause * 2, kLongestListenPause);
        }
    }

    // ---- requests ---------------------------------------------------------------------

    Result<json> request(const std::string& method, json params, std::chrono::milliseconds timeout,
                         const std::stop_token& stop) {
        int64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return make_error(reason.empty() ? "The MCP server's session has ended" : reason);
            id = next_id++;
            pending[id] = Pending{std::nullopt, std::nullopt, Clock::now() + timeout, timeout};
        }
        if (!params.is_object()) params = json::object();
        if (method == "tools/call") params["_meta"]["progressToken"] = id;
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
        if (auto sent = send(message, id, Clock::now() + timeout, stop); !sent) {
            std::lock_guard<std::mutex> lock(mutex);
            pending.erase(id);
            return make_error(sent.error());
        }
        std::unique_lock<std::mutex> lock(mutex);
        auto it = pending.find(id);
        std::string abandoned;
        for (;;) {
            Pending& p = it->second;
            if (p.result) {
                json result = std::move(*p.result);
                pending.erase(it);
                return result;
            }
            if (p.error) {
                std::string error = std::move(*p.error);
                pending.erase(it);
                return make_error(error);
            }
            if (closed) {
                pending.erase(it);
                return make_error(reason.empty() ? "The MCP server's session has ended" : reason);
            }
            if (stop.stop_requested()) {
                abandoned = "Stopped";
                break;
            }
            if (Clock::now() >= p.deadline) {
                abandoned = "Timed out after " + seconds_text(p.timeout) + " s";
                break;
            }
            const auto deadline = p.deadline;
            changed.wait_until(lock, stop, deadline, [&] {
                return p.result || p.error || closed || p.deadline != deadline || Clock::now() >= deadline;
            });
        }
        pending.erase(it);
        lock.unlock();
        // The server may go on working on it; tell it we no longer wait. After a stop the cancel
        // goes only if it can be written at once, so a stuck server never delays a stop.
        (void)notify("notifications/cancelled", {{"requestId", id}, {"reason", abandoned}}, stop);
        if (config.transport == TransportKind::Http) stop_worker(id);
        return make_error(abandoned);
    }

    Result<void> notify(const std::string& method, json params, const std::stop_token& stop = {}) {
        json message = {{"jsonrpc", "2.0"}, {"method", method}};
        if (!params.is_null()) message["params"] = std::move(params);
        if (closed_now()) return make_error(closed_text());
        return send(message, 0, Clock::now() + kNoticeWriteLimit, stop);
    }

    Result<json> initialize(std::chrono::milliseconds timeout, const std::stop_token& stop) {
        json params = {{"protocolVersion", kProtocolVersion},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "zarn-desk"}, {"version", "0.1.0"}}}};
        auto result = request("initialize", std::move(params), timeout, stop);
        if (!result) return result;
        if (!result->is_object() || !result->contains("protocolVersion") || !(*result)["protocolVersion"].is_string())
            return make_error("The MCP server's initialize answer has no protocol version");
        {
            std::lock_guard<std::mutex> lock(mutex);
            protocol_version = (*result)["protocolVersion"].get<std::string>();
            init_timeout = timeout;
        }
        ZARN_TRY(notify("notifications/initialized", nullptr));
        if (config.transport == TransportKind::Http)
            std::call_once(listener_started, [this] {
                listener = std::jthread([this](std::stop_token stop) {
                    try {
                        listen_loop(stop);
                    } catch (const std::exception& e) {
                        log_line("mcp: " + config.name + ": the server's event stream failed: " + e.what());
                    }
                });
            });
        return result;
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { close(); }

Result<std::shared_ptr<Connection>> Connection::open(const ServerConfig& config,
                                                     std::shared_ptr<http::HttpClient> http,
                                                     ConnectionHooks hooks, const GetEnv& getenv) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->hooks = std::move(hooks);
    impl->http = std::move(http);
    if (config.transport == TransportKind::Http) {
        if (!impl->http) return make_error("No HTTP client for an HTTP MCP server");
        return std::make_shared<Connection>(std::move(impl));
    }
    std::vector<std::string> argv{config.command};
    argv.insert(argv.end(), config.args.begin(), config.args.end());
    auto child = spawn_piped(argv, PipedOptions{config.cwd, server_environment(config, getenv)});
    if (!child) return make_error("Cannot start " + config.command + ": " + child.error());
    impl->child = *child;
    for (int fd : {child->in, child->out, child->err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] {
        try {
            raw->read_loop();
        } catch (const std::exception& e) {
            raw->end_session(std::string("MCP session failed: ") + e.what());
        }
    });
    return std::make_shared<Connection>(std::move(impl));
}

Result<json> Connection::request(const std::string& method, json params, std::chrono::milliseconds timeout,
                                 const std::stop_token& stop) {
    return impl_->request(method, std::move(params), timeout, stop);
}

Result<void> Connection::notify(const std::string& method, json params) { return impl_->notify(method, std::move(params)); }

Result<json> Connection::initialize(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    return impl_->initialize(timeout, stop);
}

void Connection::close() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closing) return;
        s.closing = true;
        if (!s.closed) s.reason = "The MCP session was closed";
        s.closed = true;
        s.changed.notify_all();
    }
    if (s.config.transport == TransportKind::Stdio) {
        end_piped_child(s.child.pid, 500);
        if (s.reader.joinable()) s.reader.join();
        for (int fd : {s.child.in, s.child.out, s.child.err})
            if (fd >= 0) ::close(fd);
        return;
    }
    if (s.listener.joinable()) {
        s.listener.request_stop();
        s.listener.join();
    }
    std::list<Impl::Worker> workers;
    {
        std::lock_guard<std::mutex> lock(s.workers_mutex);
        workers.swap(s.workers);
    }
    for (auto& w : workers) w.thread.request_stop();
    workers.clear();  // joins
    std::optional<std::string> sid;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        sid = s.session_id;
    }
    if (sid && s.http) {
        // Tells the server the session is over; a server that does not answer quickly is left.
        http::Request r = s.base_request("DELETE", PostKind::Message);
        r.timeout = std::chrono::milliseconds(1000);
        (void)s.http->send(r);
    }
}

bool Connection::closed() const { return impl_->closed_now(); }

std::string Connection::closed_reason() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->closing ? std::string() : impl_->reason;
}

std::string Connection::stderr_tail() const { return impl_->stderr_tail(); }

}  // namespace zarn::mcp
