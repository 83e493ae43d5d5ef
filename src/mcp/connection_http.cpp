// Streamable HTTP: each message a POST answered with JSON or an event stream, the session in a
// header, and an optional GET stream for what the server sends by itself.
#include "client/sse.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/utf8.h"
#include "mcp/connection_impl.h"

namespace zarn::mcp {

namespace {

// The pause before the server's event stream is opened again, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstListenPause{500};
constexpr std::chrono::milliseconds kLongestListenPause{30000};

}  // namespace

Result<void> Connection::Impl::post(std::string body, int64_t id, PostKind kind) {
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
            run_post(body, id, kind, stop, Retries{});
        } catch (const std::exception& e) {
            fail_request(id, std::string("MCP HTTP request failed: ") + e.what());
        }
        done->store(true);
    });
    workers.push_back(std::move(w));
    return ok_result();
}

void Connection::Impl::stop_worker(int64_t id) {
    std::lock_guard<std::mutex> lock(workers_mutex);
    for (auto& w : workers)
        if (w.id == id) w.thread.request_stop();
}

// The access token is fetched before `mutex` is taken, so a token refresh that takes time does not
// hold up other users of the lock. `sent->token` is recorded even when it is empty, so a later 401
// can tell the auth hook which token was refused.
http::Request Connection::Impl::base_request(const std::string& method, PostKind kind, const std::stop_token& stop, Sent* sent,
                                            Refresh refresh) const {
    http::Request r;
    r.method = method;
    r.url = config.url;
    for (const auto& [k, v] : config.headers) r.headers.emplace_back(k, v);
    if (hooks.auth) {
        auto token = hooks.auth->bearer(refresh, stop);
        if (token) http::set_bearer(r, *token);
        if (sent) sent->token = std::move(token);
    }
    // An initialize leaves `sent->session` empty. Because the 404 branch of run_post checks
    // `sent.session`, an initialize that gets a 404 never tries to renew the session.
    if (kind == PostKind::Initialize) return r;
    std::lock_guard<std::mutex> lock(mutex);
    if (session_id) r.headers.emplace_back("Mcp-Session-Id", *session_id);
    if (!protocol_version.empty()) r.headers.emplace_back("MCP-Protocol-Version", protocol_version);
    // The session id is copied under the same lock that wrote the header. That way renew_session
    // compares against the id this request really carried.
    if (sent) sent->session = session_id;
    return r;
}

// Each retry is a recursive call with one `Retries` flag cleared. Each flag is used up on its
// first retry, so the recursion stays shallow.
void Connection::Impl::run_post(const std::string& body, int64_t id, PostKind kind, const std::stop_token& stop, Retries retries) {
    Sent sent;
    http::Request r = base_request("POST", kind, stop, &sent);
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    auto opened = http->open(r, stop);
    if (!opened) {
        fail_request(id, "MCP HTTP request failed: " + opened.error());
        return;
    }
    // A stopped request returns without calling fail_request.
    if (opened->stopped()) return;
    // The session id is only ever taken from the answer to an initialize. A session header on any
    // other answer is ignored.
    if (auto sid = opened->header("Mcp-Session-Id"); sid && kind == PostKind::Initialize) {
        // A new session replaces one the server ended.
        std::lock_guard<std::mutex> lock(mutex);
        session_id = *sid;
    }
    const long status = opened->status();
    // The server forgot the session (it restarted, or ended an idle one): start a new one,
    // once, and send the request again in it. A notification for the old one is moot.
    if (status == 404 && sent.session && retries.renew_session) {
        // A notification that hit an expired session is dropped. It does not renew the session.
        if (id == 0) return;
        // If another thread has already renewed the session, renew_session returns success. The
        // resent request then carries the new id, because base_request reads `session_id` again.
        if (auto renewed = renew_session(*sent.session, stop); !renewed) {
            fail_request(id, "The MCP server ended the session and a new one could not be started: " + renewed.error());
            return;
        }
        retries.renew_session = false;
        return run_post(body, id, kind, stop, retries);
    }
    if (status == 401 && hooks.auth) {
        // The first 401 lets the auth hook retry with a newer token. A second 401 in a row passes
        // `Retry::Done`.
        const Retry retry = retries.reauthorize ? Retry::Allowed : Retry::Done;
        if (hooks.auth->unauthorized(opened->header("WWW-Authenticate").value_or(""), sent.token, retry, stop)) {
            retries.reauthorize = false;
            return run_post(body, id, kind, stop, retries);
        }
        fail_request(id, kSignInNeeded);
        return;
    }
    if (!http::is_success(status)) {
        // At most 64 KiB of the error body is read, and only a short UTF-8 prefix of it goes into
        // the message. If the read fails, its error text is used instead.
        auto text = opened->read_body(64 * 1024, stop);
        std::string detail = text ? std::string(utf8_prefix(utf8_lossy(*text), 1000)) : text.error();
        fail_request(id, "MCP server answered HTTP " + http::status_text(status) + (detail.empty() ? "" : ": " + detail));
        return;
    }
    // A 202 carries no answer, and a notification (id 0) waits for none. In both cases there is
    // nothing left to read.
    if (status == 202 || id == 0) return;
    if (is_event_stream(*opened)) {
        // Events are handled as they arrive, and any event can carry the answer to `id`. Once the
        // stream ends cleanly, fail_request runs whether or not an event answered, so the request
        // is settled either way.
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
    // A plain JSON answer goes through the same path as any incoming message, and is matched to
    // its request by its own id.
    handle_message(*parsed);
    fail_request(id, "The MCP server's answer did not answer the request");
}

Result<bool> Connection::Impl::read_events(http::HttpStream& stream, const std::stop_token& stop) {
    SseLineReader lines(kMaxMessageBytes);
    bool any = false;
    for (;;) {
        http::BodyItem item = stream.next(stop);
        if (item.kind == http::BodyItem::Kind::Data) {
            any = true;
            // Data counts as "anything came" even before a whole event is complete. The callback
            // returns true to keep reading, and no event may exceed kMaxMessageBytes.
            ZARN_TRY(lines.feed(item.text, [&](std::string_view payload) {
                handle_text(payload);
                return true;
            }));
            continue;
        }
        if (item.kind == http::BodyItem::Kind::Error) return make_error("MCP HTTP stream failed: " + item.text);
        // Any other kind of item ends the stream cleanly, and the result tells whether data
        // arrived.
        return any;
    }
}

Result<void> Connection::Impl::renew_session(const std::string& expired, const std::stop_token& stop) {
    std::lock_guard<std::mutex> renewing(renew_mutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Renewals are serialised by `renew_mutex`, and the expired id is compared with the
        // current one. Example: two requests both get a 404 in session A. The first renews to
        // session B. The second then finds B here and returns at once, then resends its request in
        // session B.
        if (session_id != expired) return ok_result();
    }
    log_line("mcp: " + config.name + ": the server ended the session; starting a new one");
    ZARN_TRY(initialize(init_timeout, stop));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // This ends the listener's current GET. Its round is then stopped, so listen_loop reopens
        // at once with the new session id.
        listen_round.request_stop();
    }
    // The new session may offer other tools than the old one.
    if (hooks.on_tools_changed) hooks.on_tools_changed();
    return ok_result();
}

void Connection::Impl::listen_loop(const std::stop_token& stop) {
    auto pause = kFirstListenPause;
    bool reauthorized = false;
    while (!stop.stop_requested()) {
        std::stop_source round;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Each connection attempt gets its own stop source, so renew_session can end one round
            // without stopping the whole listener.
            listen_round = round;
        }
        // This passes the listener's own stop on to the round's request. The callback is removed
        // when the iteration ends.
        std::stop_callback forward(stop, [round]() mutable { round.request_stop(); });
        Sent sent;
        http::Request r = base_request("GET", PostKind::Message, round.get_token(), &sent);
        r.headers.emplace_back("Accept", "text/event-stream");
        auto opened = http->open(r, round.get_token());
        if (!opened) {
            log_line("mcp: " + config.name + ": the server's event stream failed: " + opened.error());
        } else if (!opened->stopped()) {
            const long status = opened->status();
            // A 405 means the server offers no stream, so the listener returns for good and is
            // never asked again.
            if (status == 405) return;
            // A refused token gets one refresh; a second refusal in a row ends the listening
            // (the session's requests find out about the sign-in themselves).
            if (status == 401) {
                if (!hooks.auth || !hooks.auth->unauthorized(opened->header("WWW-Authenticate").value_or(""), sent.token,
                                                             reauthorized ? Retry::Done : Retry::Allowed, stop))
                    return;
                reauthorized = true;
                // `continue` skips the pause, so the refreshed token is tried at once.
                continue;
            }
            reauthorized = false;
            if (status == 404) {
                // Without a session, a 404 cannot mean an expired session, so the listening ends.
                if (!sent.session) return;
                // In an expired session, the ping's own POST gets a 404 and renews the session. A
                // live ping with an unchanged session means the server has no GET stream.
                const bool alive = request("ping", json::object(), init_timeout, stop).ok();
                bool renewed;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    renewed = session_id != sent.session;
                }
                if (alive && !renewed) return;
                // A failed ping falls through to the pause below.
                if (alive) continue;  // listen in the new session at once
            } else if (http::is_success(status) && is_event_stream(*opened)) {
                auto read = read_events(*opened, round.get_token());
                // The pause only starts over when a stream actually delivered data. A stream that
                // opens and closes empty keeps backing off.
                if (read && *read) pause = kFirstListenPause;
            } else {
                log_line("mcp: " + config.name + ": the server's event stream answered HTTP " + http::status_text(status));
                // A 4xx ends the listening. A 5xx or any other status is retried after the pause.
                if (status >= 400 && status < 500) return;
            }
        }
        if (round.stop_requested()) continue;  // stopped, or a renewed session: go on at once
        std::unique_lock<std::mutex> lock(mutex);
        // This returns early only once `closed` is set. If the stop comes instead, the wait
        // returns false and the loop condition ends the loop.
        if (changed.wait_for(lock, stop, pause, [&] { return closed; })) return;
        // Example: starting from 500 ms, the pause goes 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s
        // instead of 32 s.
        pause = std::min(pause * 2, kLongestListenPause);
    }
}

}  // namespace zarn::mcp
