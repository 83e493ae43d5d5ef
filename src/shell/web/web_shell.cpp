#include "shell/web/web_shell.h"

#include <charconv>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <condition_variable>
#include <list>
#include <mutex>

#include "common/json_reader.h"
#include "common/request_json.h"
#include "common/loopback.h"
#include "common/random.h"
#include "shell/embedded_assets.h"

namespace zarn {

using nlohmann::json;

namespace {


std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
    send_json(res, status, json{{"ok", false}, {"error", text}});
}

// Busy answers ask the client to come back after this many seconds. (Every connection closes
// after its answer, so these need not say so.)
constexpr const char* kRetryAfterSeconds = "2";

void send_busy(httplib::Response& res, const std::string& text) {
    res.set_header("Retry-After", kRetryAfterSeconds);
    send_error(res, 503, text);
}

// Set on the thread of a connection accepted past the limit: whatever it asks is answered 503.
thread_local bool t_over_capacity = false;

// Each connection gets a thread of its own instead of a place in a fixed pool: an open event
// stream lasts as long as its page, and enough open pages must never starve the command calls.
// Past the limit a few more connections are still taken, only to be answered 503 at once, so a
// client learns to retry instead of waiting in the listen queue; beyond those the accepting
// thread waits for a connection to end rather than dropping the new one (which would leak its
// socket).
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(size_t limit) : limit_(limit), overflow_(std::max<size_t>(1, limit / 16)) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return running_ < limit_ + overflow_; });
        reap_locked();
        const bool over = running_ >= limit_;
        ++running_;
        auto& slot = threads_.emplace_back();
        slot.thread = std::thread([this, &slot, over, fn = std::move(fn)] {
            t_over_capacity = over;
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard<std::mutex> done(mutex_);
            slot.done = true;
            --running_;
            changed_.notify_all();
        });
    }

    void shutdown() override {
        std::list<Slot> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(threads_);
        }
        for (auto& slot : all)
            if (slot.thread.joinable()) slot.thread.join();
    }

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    void reap_locked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    const size_t limit_;
    const size_t overflow_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Slot> threads_;
    size_t running_ = 0;
};

size_t header_count(const RequestHead& head, std::string_view name) {
    size_t n = 0;
    for (const auto& [key, value] : head.headers)
        if (key.size() == name.size() && lower(key) == lower(std::string(name))) ++n;
    return n;
}

std::string trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && lower(key) == lower(std::string(name))) return value;
    }
    return std::nullopt;
}

std::optional<std::pair<int, std::string>> judge_request(const RequestHead& head, const std::string& token) {
    using Refusal = std::pair<int, std::string>;
    // Where this server and a proxy or client library in front of it could read a head two
    // ways (which Host, which length, where the body ends), nothing of it is served.
    if (header_count(head, "Host") > 1) return Refusal{400, "duplicate Host header"};
    if (header_count(head, "Content-Length") > 1) return Refusal{400, "duplicate Content-Length header"};
    const auto coding = head.header("Transfer-Encoding");
    if (coding && (header_count(head, "Transfer-Encoding") > 1 || lower(trim_blanks(*coding)) != "chunked"))
        return Refusal{400, "malformed Transfer-Encoding header"};
    if (coding && head.header("Content-Length")) return Refusal{400, "both Transfer-Encoding and Content-Length"};
    // A page on another site, or a DNS name rebound to 127.0.0.1, must never reach a command
    // that can run shell code.
    const auto host = head.header("Host");
    if (!host || !is_loopback_host(*host)) return Refusal{403, "forbidden host"};
    if (const auto origin = head.header("Origin"); origin && !is_loopback_host(*origin))
        return Refusal{403, "forbidden origin"};
    const bool streamed = coding.has_value();
    const auto length = head.header("Content-Length");
    if (head.method != "POST") {
        if (streamed || (length && *length != "0")) return Refusal{400, "only commands (POST) carry a body"};
        return std::nullopt;
    }
    const std::string authorization = head.header("Authorization").value_or("");
    const std::string prefix = "Bearer ";
    if (authorization.rfind(prefix, 0) != 0 || !constant_time_equal(authorization.substr(prefix.size()), token))
        return Refusal{401, "missing or wrong token"};
    if (streamed || !length) return Refusal{411, "a command needs a Content-Length"};
    if (length->empty() || length->size() > 12 || length->find_first_not_of("0123456789") != std::string::npos)
        return Refusal{400, "invalid Content-Length"};
    if (std::stoull(*length) > kMaxRequestBody) return Refusal{413, "body too large"};
    return std::nullopt;
}

std::string web_token_from_environment() {
    if (const char* token = std::getenv("ZARN_WEB_TOKEN"); token && *token) return token;
    return secure_random_hex(32);
}

struct WebShell::Impl {
    const Bus& bus;
    EventHub& hub;
    WebShellOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> open_streams{0};

    Impl(const Bus& b, EventHub& h, WebShellOptions o) : bus(b), hub(h), options(std::move(o)) {
        // Event streams never take every connection: the rest are the page's and the commands'.
        options.max_connections = std::max<size_t>(options.max_connections, 2);
        options.max_event_streams = std::min(options.max_event_streams, options.max_connections - 1);
    }

    bool authorised(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (header.rfind(prefix, 0) != 0) return false;
        return constant_time_equal(header.substr(prefix.size()), options.token);
    }

    void invoke(const std::string& name, const std::string& body, const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) return send_error(res, 401, "missing or wrong token");
        json payload = json::object();
        if (!body.empty()) {
            auto parsed = read_request_json(body);
            if (!parsed) return send_error(res, 400, "invalid JSON body: " + parsed.error());
            payload = std::move(*parsed);
        }
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        auto future = promise->get_future();
        auto reply = [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); };
        bus.dispatch(name, std::move(payload), reply);
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (stopping) return send_error(res, 503, "shutting down");
        }
        CommandAnswer answer = future.get();
        switch (answer.status) {
            case CommandAnswer::Status::Result:
                return send_json(res, 200, json{{"ok", true}, {"result", answer.value}});
            case CommandAnswer::Status::Error:
                return send_json(res, 200, json{{"ok", false}, {"error", answer.value}});
            case CommandAnswer::Status::UnknownCommand:
                return send_json(res, 404, json{{"ok", false}, {"error", answer.value}});
            case CommandAnswer::Status::BadPayload:
                return send_json(res, 400, json{{"ok", false}, {"error", answer.value}});
        }
    }

    // One place among the open event streams, given back when its response goes.
    struct StreamSlot {
        explicit StreamSlot(std::atomic<size_t>& count) : open(count) {}
        StreamSlot(const StreamSlot&) = delete;
        StreamSlot& operator=(const StreamSlot&) = delete;
        ~StreamSlot() { --open; }
        std::atomic<size_t>& open;
    };

    std::shared_ptr<StreamSlot> take_stream_slot() {
        size_t now = open_streams.load();
        do {
            if (now >= options.max_event_streams) return nullptr;
        } while (!open_streams.compare_exchange_weak(now, now + 1));
        return std::make_shared<StreamSlot>(open_streams);
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        if (!constant_time_equal(req.get_param_value("token"), options.token))
            return send_error(res, 401, "missing or wrong token");
        auto slot = take_stream_slot();
        if (!slot) return send_busy(res, "too many open event streams");
        auto listener = hub.subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, listener, slot, idle = 0](size_t, httplib::DataSink& sink) mutable {
                if (stopping || listener->closed()) {
                    sink.done();
                    return true;
                }
                auto message = listener->next(250);
                std::string text;
                if (message) {
                    text = "event: " + message->name + "\ndata: " + message->payload + "\n\n";
                    idle = 0;
                } else if (++idle >= 60) {
                    // A comment every 15 s of silence finds closed connections.
                    text = ":\n\n";
                    idle = 0;
                }
                if (!text.empty() && !sink.write(text.data(), text.size())) return false;
                return true;
            },
            [listener](bool) { listener->close(); });
    }

    void asset(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;
        if (path == "/" || path.empty()) path = "/index.html";
        const EmbeddedAsset* a = find_embedded_asset(std::string_view(path).substr(1));
        if (!a) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", path == "/index.html" ? "no-store" : "max-age=3600");
        res.set_content(std::string(a->data), std::string(a->mime).c_str());
    }

    void routes() {
        server.set_payload_max_length(kMaxRequestBody);
        // One request per connection. The server cannot answer a second request sent behind the
        // first without waiting for its answer (pipelining): it would sit unread until the idle
        // timeout. Closing after each answer tells the client at once; on loopback a new
        // connection costs next to nothing.
        server.set_keep_alive_max_count(1);
        server.new_task_queue = [limit = options.max_connections] { return new ConnectionThreads(limit); };
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (t_over_capacity) {
                send_busy(res, "too many connections");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Everything is judged before a body is read, so no local process can make the
            // application hold a large body in memory, let alone without the token.
            RequestHead head{req.method, {req.headers.begin(), req.headers.end()}};
            if (auto refusal = judge_request(head, options.token)) {
                res.set_header("Connection", "close");
                send_error(res, refusal->first, refusal->second);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Post(R"(/api/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& read) {
            // The body is read here into room for its whole declared length (checked above):
            // the server's own reading appends piece by piece, copying an attached file's
            // megabytes over and over.
            std::string body;
            const std::string length = req.get_header_value("Content-Length");
            size_t declared = 0;
            std::from_chars(length.data(), length.data() + length.size(), declared);
            body.reserve(std::min(declared, kMaxRequestBody));
            const bool whole = read([&](const char* data, size_t size) {
                body.append(data, size);
                return body.size() <= kMaxRequestBody;
            });
            if (!whole) return send_error(res, 400, "the body did not arrive whole");
            invoke(req.matches[1], body, req, res);
        });
        server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            events(req, res);
        });
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            asset(req, res);
        });
    }
};

WebShell::WebShell(const Bus& bus, EventHub& hub, WebShellOptions options)
    : impl_(std::make_unique<Impl>(bus, hub, std::move(options))) {
    impl_->routes();
}

WebShell::~WebShell() { stop(); }

Result<int> WebShell::start() {
    int port = impl_->options.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port("127.0.0.1");
    } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) return make_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
    impl_->port = port;
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    return port;
}

void WebShell::stop() {
    if (!impl_) return;
    impl_->stopping = true;
    impl_->hub.close_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WebShell::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

}  // namespace zarn
