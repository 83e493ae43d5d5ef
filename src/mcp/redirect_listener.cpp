#include "mcp/redirect_listener.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace zarn::mcp {

namespace {

// How long the browser's request is held for the sign-in to finish with it.
constexpr std::chrono::seconds kHoldBrowser{60};

// Replaces &, <, > and " with entities so that the title and text show as text; all other bytes
// are copied unchanged.
std::string escape_html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string page(const std::string& title, const std::string& text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
           "</title><style>body{font:16px system-ui,sans-serif;margin:3em auto;max-width:32em;padding:0 1em}</style>"
           "</head><body><h1>" +
           escape_html(title) + "</h1><p>" + escape_html(text) + "</p></body></html>";
}

}  // namespace

struct RedirectListener::Impl {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> served{false};  // the serving thread has returned
    int port = 0;

    std::mutex mutex;
    std::condition_variable_any changed;
    bool answered = false;  // the one request to /callback has come
    // Set together with answered by the handler; having a value is what wait waits for.
    std::optional<std::map<std::string, std::string>> params;
    std::optional<std::string> finished;  // the page for the held browser
    // Set by the destructor so that a held browser request is released at once rather than after
    // the hold time.
    bool closing = false;
};

RedirectListener::RedirectListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RedirectListener>> RedirectListener::start() {
    auto impl = std::make_unique<Impl>();
    Impl* s = impl.get();
    // Request bodies are capped at 64 KiB (65,536 bytes).
    s->server.set_payload_max_length(64 * 1024);
    s->server.Get("/callback", [s](const httplib::Request& req, httplib::Response& res) {
        // Only the address the browser was sent to: a name that resolves here is not ours.
        if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(s->port)) {
            res.status = 403;
            res.set_content(page("Refused", "This address only answers the sign-in it was made for."), "text/html");
            return;
        }
        std::unique_lock<std::mutex> lock(s->mutex);
        // Every request after the first gets 410, whether or not the first one carried a code.
        if (s->answered) {
            res.status = 410;
            res.set_content(page("Already used", "This sign-in has already had its answer. Start it again from Zarn Vezu."),
                            "text/html");
            return;
        }
        s->answered = true;
        std::map<std::string, std::string> params;
        for (const auto& [k, v] : req.params) params.emplace(k, v);  // the first of a repeated name
        s->params = std::move(params);
        // Wakes wait first; wait_for then releases the mutex so that finish can take it and store
        // the page.
        s->changed.notify_all();
        s->changed.wait_for(lock, kHoldBrowser, [&] { return s->finished.has_value() || s->closing; });
        res.set_content(s->finished.value_or(page("Signing in", "Go back to Zarn Vezu to see how the sign-in ended.")),
                        "text/html");
    });
    // port is set here, before the serving thread starts, so the handler's Host check always reads
    // the bound port.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    // A non-positive port means binding failed; impl and its server are destroyed on return, and
    // no thread is started.
    if (s->port <= 0) return make_error("Cannot listen on 127.0.0.1 for the sign-in's answer");
    s->thread = std::thread([s] {
        s->server.listen_after_bind();
        s->served = true;
    });
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<RedirectListener>(new RedirectListener(std::move(impl)));
}

RedirectListener::~RedirectListener() {
    {
        // closing is set under the mutex so that a handler in wait_for sees it when woken and
        // answers with whatever page is set.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closing = true;
        impl_->changed.notify_all();
    }
    // stop() only reaches a server whose loop has begun; a listener ended at once must not
    // leave its thread serving for ever.
    while (!impl_->server.is_running() && !impl_->served) std::this_thread::yield();
    impl_->server.stop();
    // Joined so that the serving thread has returned before impl_ is destroyed.
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Built from the bound port, so it matches the Host check in the handler.
std::string RedirectListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/callback";
}

Result<std::map<std::string, std::string>> RedirectListener::wait(std::chrono::milliseconds limit,
                                                                 const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate is checked before blocking, so an answer that already came returns at once.
    impl_->changed.wait_for(lock, stop, limit, [&] { return impl_->params.has_value(); });
    // An answer that arrived is returned even if stop was also requested.
    if (!impl_->params && stop.stop_requested()) return make_error("Stopped");
    if (!impl_->params)
        return make_error("No answer came from the browser within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    // The parameters are copied out and stay set, so a later wait returns the same answer.
    return *impl_->params;
}

void RedirectListener::finish(const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // May run before the browser's request arrives; the handler's predicate is then already true,
    // and it returns this page without waiting.
    impl_->finished = page(title, text);
    impl_->changed.notify_all();
}

}  // namespace zarn::mcp
