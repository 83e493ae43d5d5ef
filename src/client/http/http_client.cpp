/*
 * An HTTP client over libcurl. HttpClient holds a Shared record: a share handle for DNS and TLS
 * sessions, and a pool of multi handles that keep their connections open between requests. open
 * builds one easy handle on a pooled multi handle and drives it until the response head arrives,
 * then returns an HttpStream. The stream's next pumps further body chunks with a cap on what is
 * queued, read_body gathers them, and send is open followed by read_body. Stop tokens are checked
 * between waits of at most 20 ms. Helpers set JSON bodies and bearer tokens, name status codes and
 * percent-encode text.
 */
#include "client/http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace zarn::http {

namespace {

// How long one wait for network activity lasts before the stop flag is looked at again. It
// bounds how late a stop is noticed while a peer is silent.
constexpr int kPollMs = 20;

// A stream whose reader falls behind pauses the transfer once this much is queued, so a fast
// peer cannot fill memory between two reads.
constexpr size_t kMaxQueued = size_t{1} << 20;

// Idle transfer engines (and with them their open connections) kept for reuse.
constexpr size_t kMaxIdleEngines = 8;

constexpr const char* kUserAgent = "zarn-desk/0.1";

// Header names are compared without regard to ASCII case, as HTTP treats them.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "60 s", "0.3 s": how a deadline is named in an error.
std::string seconds_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
        std::string digits(fraction);
        while (digits.back() == '0') digits.pop_back();
        text += digits;
    }
    return text + " s";
}

// The host (and port) of a URL, without any user name or password in it.
std::string_view url_host(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return url;
}

void global_init_once() {
    static std::once_flag once;
    // call_once makes the first clients, even on concurrent threads, run libcurl's global setup
    // just once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- the state shared by every request of one client ------------------------------------------

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl_lock_data; the modulo keeps any index
    // inside the array.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<CURLM*> idle;

    Shared() {
        global_init_once();
        share = curl_share_init();
        if (!share) return;
        // libcurl keeps this pointer, so Shared must stay at one address; it lives behind a
        // shared_ptr and is never moved.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // Connections are deliberately not shared here: libcurl does not support one connection
        // cache used by concurrent threads. The engine pool below keeps them instead.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Shared() {
        // Only idle engines are freed here. An engine in use belongs to a stream whose Impl holds
        // a shared_ptr to this record, so the record outlives every open stream.
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    // The most recently released engine is reused first. A new one is made when none is idle; that
    // can fail and return null, which open checks.
    CURLM* acquire() {
        {
            std::lock_guard<std::mutex> guard(pool_mutex);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }

    void release(CURLM* multi) {
        if (!multi) return;
        {
            std::lock_guard<std::mutex> guard(pool_mutex);
            // At most kMaxIdleEngines stay pooled; an engine released beyond that is cleaned up
            // with its connections.
            if (idle.size() < kMaxIdleEngines) {
                idle.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }
};

// ---- one transfer --------------------------------------------------------------------------

struct HttpStream::Impl {
    // Holds the pool alive for as long as this transfer exists.
    std::shared_ptr<HttpClient::Shared> shared;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::string url;
    std::string body;
    std::chrono::milliseconds timeout{0};
    // libcurl writes a detailed failure text here; it is preferred over the generic text for the
    // code.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    // The status of the final head only (200 or above); 1xx heads never set it.
    long status = 0;
    Headers headers;
    bool head_done = false;
    bool stopped = false;

    std::deque<std::string> queue;
    size_t queued_bytes = 0;
    bool paused = false;

    bool finished = false;
    bool error_reported = false;
    std::string error;  // set when the transfer ended in a failure

    // The order matters: the easy handle leaves the multi handle before cleanup, the form and
    // header list it used are freed after it, and the multi handle then goes back to the pool even
    // when the transfer was cut short.
    ~Impl() {
        if (easy) {
            if (multi) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
        if (shared) shared->release(multi);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const size_t n = size * count;
        std::string_view line(data, n);
        // Each status line starts a new head, so the headers of a 1xx head do not mix with the
        // final head's.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response head (after a 1xx, or the only one).
            impl->headers.clear();
        } else if (trim_ascii(line).empty()) {
            long code = 0;
            curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &code);
            // A blank line ends a head; only one with a final status marks the head done.
            if (code >= 200) {
                impl->status = code;
                impl->head_done = true;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Lines with no colon are dropped; names and values are trimmed of surrounding spaces.
            impl->headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                       std::string(trim_ascii(line.substr(colon + 1))));
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const size_t n = size * count;
        // With 1 MiB already queued the chunk is refused by pausing; libcurl keeps those bytes and
        // delivers them again after next resumes the transfer.
        if (impl->queued_bytes >= kMaxQueued) {
            impl->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Body bytes imply a complete head even when the header callback missed the blank line.
        if (!impl->head_done) {
            curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &impl->status);
            impl->head_done = true;
        }
        if (n > 0) {
            impl->queue.emplace_back(data, n);
            impl->queued_bytes += n;
        }
        return n;
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            finished = true;
            const CURLcode code = msg->data.result;
            if (code == CURLE_OPERATION_TIMEDOUT && timeout.count() > 0) {
                // libcurl's own text counts milliseconds and bytes; the user needs the limit and
                // who did not answer within it.
                error = "Timed out after " + seconds_text(timeout) + " waiting for " + std::string(url_host(url));
            } else if (code != CURLE_OK) {
                error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
            }
            // A successful transfer whose callbacks never marked the head still takes its status
            // from libcurl.
            if (!head_done && code == CURLE_OK) {
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                head_done = true;
            }
        }
    }

    // Drives the transfer until `ready` holds or the transfer ends. Answers false when the stop
    // flag was set first.
    template <class Ready>
    bool pump(Ready ready, const std::stop_token& stop) {
        // `ready` is checked before the stop flag, so data already queued is returned even after a
        // stop. A failure of the multi handle itself ends the transfer with its text as the error.
        for (;;) {
            if (ready() || finished) return true;
            if (stop.stop_requested()) return false;
            int running = 0;
            const CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                finished = true;
                error = curl_multi_strerror(code);
                return true;
            }
            collect_finished();
            if (ready() || finished) return true;
            if (stop.stop_requested()) return false;
            // Waits up to kPollMs for activity, which bounds how late a stop is noticed.
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
    }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->status; }
const Headers& HttpStream::headers() const { return impl_->headers; }
bool HttpStream::stopped() const { return impl_->stopped; }

std::optional<std::string> HttpStream::header(std::string_view name) const {
    for (const auto& [key, value] : impl_->headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Stopped is sticky once set. Queued chunks go out before anything else, then a failure is
// reported once, and after that only End.
BodyItem HttpStream::next(const std::stop_token& stop) {
    Impl& s = *impl_;
    if (s.stopped) return {BodyItem::Kind::Stopped, {}};
    if (s.queue.empty()) {
        // A paused transfer resumes only when the queue is drained, so at most about kMaxQueued
        // plus one chunk is ever held.
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
        }
        if (!s.pump([&] { return !s.queue.empty(); }, stop)) return {BodyItem::Kind::Stopped, {}};
    }
    if (!s.queue.empty()) {
        BodyItem item{BodyItem::Kind::Data, std::move(s.queue.front())};
        s.queue.pop_front();
        // Lowering the count lets the next on_body accept data again.
        s.queued_bytes -= item.text.size();
        return item;
    }
    if (!s.error.empty() && !s.error_reported) {
        s.error_reported = true;
        return {BodyItem::Kind::Error, s.error};
    }
    return {BodyItem::Kind::End, {}};
}

Result<std::string> HttpStream::read_body(size_t limit, const std::stop_token& stop) {
    std::string body;
    for (;;) {
        BodyItem item = next(stop);
        switch (item.kind) {
            case BodyItem::Kind::Data:
                // The limit is checked before appending: with a 1000-byte limit, 900 bytes held
                // and a 200-byte chunk arriving, the call fails.
                if (body.size() + item.text.size() > limit) {
                    return make_error("Response body too large (over " + std::to_string(limit) + " bytes)");
                }
                body += item.text;
                break;
            case BodyItem::Kind::End:
                return body;
            case BodyItem::Kind::Error:
                return make_error(item.text);
            case BodyItem::Kind::Stopped:
                return make_error("Stopped");
        }
    }
}

// ---- the client ----------------------------------------------------------------------------

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}
HttpClient::~HttpClient() = default;

Result<HttpStream> HttpClient::open(const Request& request, const std::stop_token& stop) const {
    auto impl = std::make_unique<HttpStream::Impl>();
    HttpStream::Impl& s = *impl;
    s.shared = shared_;
    s.multi = shared_->acquire();
    s.easy = curl_easy_init();
    // On this or any later failure the Impl destructor frees whatever was made and returns the
    // engine to the pool.
    if (!s.multi || !s.easy) return make_error("Could not create an HTTP transfer");

    s.url = request.url;
    char separator = s.url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : request.query) {
        s.url += separator;
        s.url += form_urlencode(name) + "=" + form_urlencode(value);
        separator = '&';
    }

    CURL* e = s.easy;
    curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
    // No signals, as required when libcurl runs on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only web protocols: an endpoint setting must never make the client read local files.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (shared_->share) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    // A zero or negative timeout means no limit, and the timeout error text is then never
    // produced.
    if (request.timeout.count() > 0) {
        s.timeout = request.timeout;
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
    // The Impl sits on the heap behind a unique_ptr, so moving the HttpStream keeps this address
    // valid for the callbacks.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);

    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        s.header_list = curl_slist_append(s.header_list, line.c_str());
    }
    // Bodies go out at once; waiting for "100 Continue" only adds a delay.
    s.header_list = curl_slist_append(s.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

    // When both a form and a body are given, the form is sent and the body ignored.
    const bool has_body = !request.form.empty() || request.body.has_value();
    if (!request.form.empty()) {
        s.mime = curl_mime_init(e);
        for (const FormPart& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(s.mime);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, s.mime);
    } else if (request.body) {
        // The body is copied into the Impl because libcurl only points at it, and it must live
        // until the transfer ends.
        s.body = *request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    }
    // A GET that carries a body falls through to the custom-method branch below, keeping its body
    // under the name GET.
    if (request.method == "GET" && !has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        if (!has_body) {
            // Empty post fields make libcurl send a POST of zero bytes rather than a GET.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        }
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // PUT, DELETE and other methods keep any body set above under their own name.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (curl_multi_add_handle(s.multi, e) != CURLM_OK) return make_error("Could not start an HTTP transfer");
    // A stop before the head is not an error here: the stream comes back marked stopped, and
    // callers such as send check stopped().
    if (!s.pump([&] { return s.head_done; }, stop)) {
        s.stopped = true;
        return HttpStream(std::move(impl));
    }
    // The transfer ended without a final head: its own error, or a fixed message when it ended
    // cleanly.
    if (!s.head_done) return make_error(s.error.empty() ? "Connection closed without a response" : s.error);
    return HttpStream(std::move(impl));
}

Result<Response> HttpClient::send(const Request& request, const std::stop_token& stop,
                                  size_t max_body) const {
    auto opened = open(request, stop);
    if (!opened) return make_error(opened.error());
    HttpStream& stream = *opened;
    if (stream.stopped()) return make_error("Stopped");
    auto body = stream.read_body(max_body, stop);
    if (!body) return make_error(body.error());
    // The body is read first; the status and headers are then copied out of the stream before it
    // is destroyed.
    return Response{stream.status(), stream.headers(), std::move(*body)};
}

// ---- helpers -------------------------------------------------------------------------------

void set_json_body(Request& request, const nlohmann::json& body) {
    // Invalid UTF-8 in strings is replaced instead of throwing, so any JSON value can be sent.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
}

void set_bearer(Request& request, std::string_view token) {
    // Appended, not replaced: calling this twice sends two Authorization headers.
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

namespace {
const char* reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// ASCII letters and digits and the `keep` characters pass through, a space may become '+', and
// every other byte becomes %XX in upper-case hex. The c < 0x80 test keeps a locale from passing
// through bytes of UTF-8 text.
std::string encode(std::string_view text, std::string_view keep, bool space_as_plus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
}  // namespace

std::string status_text(long status) {
    const char* reason = reason_phrase(status);
    // A known code gets its phrase, "404 Not Found"; an unknown one is just the number, "499".
    return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

// form_urlencode is for query pairs (a space becomes '+'). percent_encode keeps '~' and encodes
// '/', so a model name stays one path segment: "a b/é" gives "a%20b%2F%C3%A9".
std::string form_urlencode(std::string_view text) { return encode(text, "*-._", true); }
std::string percent_encode(std::string_view text) { return encode(text, "-._~", false); }

}  // namespace zarn::http
