/*
 * Runs one session with an MCP server. server_environment builds a stdio child's environment.
 * Incoming text goes through handle_text into handle_message, which splits it into our answers,
 * the server's own requests and its notifications. request adds a Pending entry under `mutex`,
 * sends, then waits on `changed` until the entry gets a result or error, the session closes, a
 * stop comes or the deadline passes. open starts the child and its reader thread over stdio and
 * only prepares the endpoint over HTTP. close clears `life` first, then joins every thread.
 */
#include "mcp/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/json_reader.h"
#include "common/log.h"
#include "common/utf8.h"
#include "mcp/connection_impl.h"

namespace zarn::mcp {

// A std::map keeps one value per name and sorts by name. A config entry overrides an inherited
// variable: with PATH inherited and config env PATH=/opt/bin, the result holds the single entry
// "PATH=/opt/bin". With a null getenv nothing is inherited.
std::vector<std::string> server_environment(const ServerConfig& config, const GetEnv& getenv) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* value = getenv ? getenv(name) : nullptr) env[name] = value;
    // This fallback is set before the config entries are applied, so a configured PATH still
    // replaces it.
    if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : config.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}


namespace {

// Whole seconds print without decimals, anything else with one decimal: 30000 ms gives "30" and
// 1500 ms gives "1.5". Used in the "Timed out after N s" error.
std::string seconds_text(std::chrono::milliseconds ms) {
    const double s = static_cast<double>(ms.count()) / 1000.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, s == std::floor(s) ? "%.0f" : "%.1f", s);
    return buf;
}

}  // namespace

// Keeps only the last kStderrTail bytes. A byte cut can land inside a multi-byte character, so the
// kept tail goes through utf8_lossy.
void Connection::Impl::append_stderr(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    err_tail.append(text);
    if (err_tail.size() > kStderrTail) {
        std::string_view keep(err_tail);
        keep.remove_prefix(err_tail.size() - kStderrTail);
        err_tail = utf8_lossy(keep);
    }
}

// Only the first call records a reason and wakes waiters; after close() has set `closed`, this
// returns early and on_closed is not called. The hook runs outside the lock, so a hook that takes
// `mutex` does not deadlock.
void Connection::Impl::end_session(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        reason = why;
        changed.notify_all();
    }
    if (hooks.on_closed) hooks.on_closed();
}

// Does nothing for an unknown id or an entry already settled, so the first outcome stays.
void Connection::Impl::fail_request(int64_t id, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end() || it->second.result || it->second.error) return;
    it->second.error = why;
    changed.notify_all();
}

// A message with a method and a non-null id is a server request. A method without an id is a
// notification. Anything else is taken as an answer to one of ours. Arrays are batches and are
// handled element by element.
void Connection::Impl::handle_message(const json& message) {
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
            handle_server_request(*id, name, message.value("params", json::object()));
            return;
        }
        if (name == "notifications/tools/list_changed") {
            if (hooks.on_tools_changed) hooks.on_tools_changed();
        } else if (name != "notifications/progress") {
            if (hooks.on_notification) {
                const json params = message.value("params", json::object());
                hooks.on_notification(name, params.is_object() ? params : json::object());
            }
        } else {
            // A progress notification counts only when its token is an integer naming a pending
            // entry. request() uses the request id as the token for tools/call. The entry's
            // deadline then restarts with its full timeout, and waiters are woken so they pick up
            // the new deadline.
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
    // Our ids are always int64, so answers with any other id are dropped.
    if (id == message.end() || !id->is_number_integer()) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(id->get<int64_t>());
    // A late answer, one whose entry request() already erased, or a second answer to the same id
    // is ignored.
    if (it == pending.end() || it->second.result || it->second.error) return;
    // The error becomes one line. For example {"code":-32602,"message":"bad"} becomes "MCP error
    // -32602: bad", with the message cut to 2000 characters by utf8_prefix.
    if (auto e = message.find("error"); e != message.end()) {
        std::string text = "MCP error";
        if (e->is_object()) {
            if (e->contains("code") && (*e)["code"].is_number()) text += " " + (*e)["code"].dump();
            if (e->contains("message") && (*e)["message"].is_string())
                text += ": " + std::string(utf8_prefix((*e)["message"].get<std::string>(), 2000));
        }
        it->second.error = text;
    } else {
        // A missing result is stored as null; it still counts as a result because the optional is
        // set.
        it->second.result = message.value("result", json(nullptr));
    }
    changed.notify_all();
}

// Replies are written with id 0, a short deadline and no stop token, and a write failure is
// ignored. Ping is answered here. When there is no hook, or the id is neither a string nor an
// integer, the answer is -32601.
void Connection::Impl::handle_server_request(const json& id, const std::string& method, const json& params) {
    auto answer = [this, id](json reply) {
        reply["jsonrpc"] = "2.0";
        reply["id"] = id;
        (void)send(reply, 0, Clock::now() + kNoticeWriteLimit, {});
    };
    if (method == "ping") return answer({{"result", json::object()}});
    if (!hooks.on_request || !(id.is_string() || id.is_number_integer()))
        return answer({{"error", {{"code", -32601}, {"message", "Method not found: " + method}}}});
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the hook runs, so request() stops timing out at once. The reply callback
        // takes the count back down.
        ++open_server_requests;
    }
    // Once only, whoever calls it: a second answer to one request would confuse the server. A
    // reply after the session ended goes nowhere.
    auto once = std::make_shared<std::once_flag>();
    // The callback holds its own copy of `life`. close() clears `alive` under the same mutex, so a
    // reply that comes after that point never touches Impl.
    hooks.on_request(id, method, params.is_object() ? params : json::object(),
                     [this, once, answer, life = life](json reply) {
                         std::lock_guard<std::mutex> alive(life->mutex);
                         if (!life->alive) return;
                         std::call_once(*once, [&] {
                             answer(std::move(reply));
                             std::lock_guard<std::mutex> lock(mutex);
                             --open_server_requests;
                             // Our requests' clocks start again now that the server has what it
                             // waited for.
                             for (auto& [pid, p] : pending) p.deadline = Clock::now() + p.timeout;
                             changed.notify_all();
                         });
                     });
}

void Connection::Impl::handle_text(std::string_view text) {
    auto parsed = read_json(text);
    if (!parsed) {
        // Text that is not JSON is kept in the standard error tail, cut to 200 characters, so it
        // shows in the server's status.
        append_stderr("[a message that is not JSON: " + std::string(utf8_prefix(text, 200)) + "]\n");
        return;
    }
    // A form's fields are shown in the order the server wrote them, which a parsed object (kept
    // sorted by name) forgets: the order is read from the text and handed on with the schema.
    if (parsed->is_object() && parsed->value("method", json()) == "elicitation/create") {
        // This second parse uses ordered_json with exceptions off, so a failure only yields a
        // discarded value.
        const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
        const auto* props = ordered.is_discarded() ? nullptr
                                                   : [&]() -> const nlohmann::ordered_json* {
                                                         auto p = ordered.find("params");
                                                         if (p == ordered.end() || !p->is_object()) return nullptr;
                                                         auto s = p->find("requestedSchema");
                                                         if (s == p->end() || !s->is_object()) return nullptr;
                                                         auto q = s->find("properties");
                                                         return q != s->end() && q->is_object() ? &*q : nullptr;
                                                     }();
        // The order is added only when both parses see an object schema. For example, properties
        // {"name":…,"age":…} add ["name","age"] under kFieldOrderKey.
        if (props && (*parsed)["params"]["requestedSchema"].is_object()) {
            json order = json::array();
            for (const auto& item : props->items()) order.push_back(item.key());
            (*parsed)["params"]["requestedSchema"][kFieldOrderKey] = std::move(order);
        }
    }
    handle_message(*parsed);
}

Result<void> Connection::Impl::send(const json& message, int64_t id, Clock::time_point deadline, const std::stop_token& stop) {
    // The replace handler keeps invalid UTF-8 in strings from throwing during dump.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (config.transport == TransportKind::Stdio) return write_line(std::move(text), deadline, stop);
    const bool starts_session = message.contains("method") && message["method"] == "initialize";
    // An initialize message is marked so post can treat it as the start of a session.
    return post(std::move(text), id, starts_session ? PostKind::Initialize : PostKind::Message);
}

Result<json> Connection::Impl::request(const std::string& method, json params, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return make_error(reason.empty() ? "The MCP server's session has ended" : reason);
        id = next_id++;
        // The entry exists before the send, so an answer arriving before the wait begins is still
        // stored.
        pending[id] = Pending{std::nullopt, std::nullopt, Clock::now() + timeout, timeout};
    }
    if (!params.is_object()) params = json::object();
    // Using the id as the token lets handle_message find this entry on progress.
    if (method == "tools/call") params["_meta"]["progressToken"] = id;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = send(message, id, Clock::now() + timeout, stop); !sent) {
        std::lock_guard<std::mutex> lock(mutex);
        pending.erase(id);
        return make_error(sent.error());
    }
    // Result and error are checked before `closed`, so an answer that came in just before the
    // session ended is still returned.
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
            // The server waits for the user (or the model) on a request of its own.
            if (open_server_requests > 0) {
                p.deadline = Clock::now() + p.timeout;
                continue;
            }
            abandoned = "Timed out after " + seconds_text(p.timeout) + " s";
            break;
        }
        const auto deadline = p.deadline;
        // The predicate also fires when the deadline moved, so a progress extension is picked up
        // on the next pass of the loop. A stop request ends the wait through the stop token.
        changed.wait_until(lock, stop, deadline, [&] {
            return p.result || p.error || closed || p.deadline != deadline || Clock::now() >= deadline;
        });
    }
    // The entry is erased before the cancel, so any answer that arrives afterwards is dropped at
    // the pending lookup.
    pending.erase(it);
    lock.unlock();
    // The server may go on working on it; tell it we no longer wait. After a stop the cancel
    // goes only if it can be written at once, so a stuck server never delays a stop.
    (void)notify("notifications/cancelled", {{"requestId", id}, {"reason", abandoned}}, stop);
    // Over HTTP, the thread carrying this request's POST is stopped as well.
    if (config.transport == TransportKind::Http) stop_worker(id);
    return make_error(abandoned);
}

Result<void> Connection::Impl::notify(const std::string& method, json params, const std::stop_token& stop) {
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    // A null params is left out of the message instead of being sent as null.
    if (!params.is_null()) message["params"] = std::move(params);
    // A closed session refuses the notification before anything is written.
    if (closed_now()) return make_error(closed_text());
    return send(message, 0, Clock::now() + kNoticeWriteLimit, stop);
}

// The answer must carry a string protocolVersion. The version, the server's capabilities (anything
// not an object becomes {}) and the timeout are stored under the lock before the initialized
// notification goes out.
Result<json> Connection::Impl::initialize(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", hooks.capabilities.is_object() ? hooks.capabilities : json::object()},
                   {"clientInfo", {{"name", "zarn-desk"}, {"version", "0.1.0"}}}};
    auto result = request("initialize", std::move(params), timeout, stop);
    if (!result) return result;
    if (!result->is_object() || !result->contains("protocolVersion") || !(*result)["protocolVersion"].is_string())
        return make_error("The MCP server's initialize answer has no protocol version");
    {
        std::lock_guard<std::mutex> lock(mutex);
        protocol_version = (*result)["protocolVersion"].get<std::string>();
        const json offered = result->value("capabilities", json::object());
        server_capabilities = offered.is_object() ? offered : json::object();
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


Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { close(); }

Result<std::shared_ptr<Connection>> Connection::open(const ServerConfig& config,
                                                     std::shared_ptr<http::HttpClient> http,
                                                     ConnectionHooks hooks, const GetEnv& getenv, int sandbox) {
    // An HTTP server starts no process, so its sandbox descriptor is closed here.
    if (config.transport == TransportKind::Http && sandbox >= 0) ::close(sandbox);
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
    auto child = spawn_piped(argv, PipedOptions{config.cwd, server_environment(config, getenv), sandbox});
    if (!child) return make_error("Cannot start " + config.command + ": " + child.error());
    impl->child = *child;
    // Non-blocking descriptors let the reader and bounded writes wait with their own deadlines
    // instead of blocking in read or write.
    for (int fd : {child->in, child->out, child->err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The raw pointer stays valid because close(), which the destructor calls, joins the reader
    // before Impl is destroyed.
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] {
        try {
            raw->read_loop();
        } catch (const std::exception& e) {
            // An exception from the reader ends the session with its message, and that wakes every
            // waiting request.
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

// `alive` is cleared first, so a server-request reply arriving during shutdown is dropped.
// `closing` makes a second call return at once. The reason is set only when the session had not
// already ended by itself.
void Connection::close() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> alive(s.life->mutex);
        s.life->alive = false;
    }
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
        // The reader is joined before the descriptors are closed, so it never reads from a closed
        // descriptor.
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
        // The workers are moved out under workers_mutex and joined outside it by clearing the
        // list.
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
        http::Request r = s.base_request("DELETE", PostKind::Message, {}, nullptr, Refresh::No);
        r.timeout = std::chrono::milliseconds(1000);
        (void)s.http->send(r);
    }
}

bool Connection::closed() const { return impl_->closed_now(); }

std::string Connection::closed_reason() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // After close() this is always empty, because `closing` is set.
    return impl_->closing ? std::string() : impl_->reason;
}

std::string Connection::stderr_tail() const { return impl_->stderr_tail(); }

json Connection::server_capabilities() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->server_capabilities;
}

}  // namespace zarn::mcp
